/*
 * Watches folders with GIO file monitors on a thread of its own and delivers batched change events
 * on the event loop. `WatchThread::Core` owns a private GLib main context and thread, and `invoke`
 * queues work onto it; each watch's `Monitors` live only there. GIO callbacks turn events into
 * path and type pairs and post them to the loop. There the watch's `Sink` merges them per path
 * and, after the debounce delay, hands them to the receiver grouped by type. `watch` resumes once
 * the monitors are in place; the returned handle closes the sink at once and drops the monitors
 * later on the watch thread.
 */
#include "platform/gio_watch.hpp"

#include <gio/gio.h>

#include <map>
#include <thread>

#include "platform/fs_ops.hpp"

namespace orlinde {

namespace {

using Changes = std::vector<std::pair<std::string, std::string>>;  // path, type

// The loop side of one watch: collects the changes and hands them to the
// receiver once the debounce delay has passed.
struct Sink : std::enable_shared_from_this<Sink> {
  Sink(EventLoop& l, int64_t ms, std::function<void(const WatchEvent&)> r)
      : loop(l), debounceMs(ms), receiver(std::move(r)) {}

  // Loop thread only. The first change after a delivery starts the timer, and later ones only
  // merge into pending, so there is one delivery per window counted from the first change.
  void record(const Changes& changes) {
    if (closed) return;
    for (const auto& [path, type] : changes) {
      if (type == "modify") {
        // E.g. a create then a modify of one path stays create, and a modify then a remove becomes
        // remove.
        pending.emplace(path, type);  // a create or remove already says more
      } else {
        pending[path] = type;
      }
    }
    if (!timer) timer = loop.setTimeout(debounceMs, [this] { deliver(); });
  }

  void deliver() {
    timer = 0;
    std::map<std::string, std::vector<std::string>> byType;
    // Paths are grouped by their last type, so the receiver is called once per type, in the map's
    // sorted order of type names, with paths sorted.
    for (auto& [path, type] : pending) byType[type].push_back(path);
    pending.clear();
    // The receiver may close the watch.
    auto keep = shared_from_this();
    auto fn = receiver;
    for (auto& [type, paths] : byType) {
      // keep holds the Sink alive and fn is a copy, so a close inside the receiver neither frees
      // what is running nor lets later types through.
      if (closed) return;
      fn(WatchEvent{type, paths});
    }
  }

  void close() {
    // After close, record ignores changes that the watch thread had already posted.
    closed = true;
    if (timer) loop.clearTimeout(std::exchange(timer, 0));
    pending.clear();
  }

  EventLoop& loop;
  int64_t debounceMs;
  std::function<void(const WatchEvent&)> receiver;
  std::map<std::string, std::string> pending;
  TimerId timer = 0;
  bool closed = false;
};

// The watch-thread side of one watch: its monitors, one per folder.
struct Monitors {
  EventLoop* loop;
  // Weak, so changes arriving after the handle is gone are dropped.
  std::weak_ptr<Sink> sink;
  bool recursive;
  std::map<std::string, GFileMonitor*> monitors;

  ~Monitors() { close(); }

  void close() {
    for (auto& [path, mon] : monitors) {
      // Disconnected before cancel and unref so onChanged is not called with this once it is
      // destroyed.
      g_signal_handlers_disconnect_by_data(mon, this);
      g_file_monitor_cancel(mon);
      g_object_unref(mon);
    }
    monitors.clear();
  }

  // Watches `path` and, when recursive, every folder below it. Throws for
  // `path` itself; folders below that cannot be watched are skipped.
  void add(const std::string& path) {
    // Skipping watched folders also keeps a create event for a watched folder from adding a second
    // monitor.
    if (monitors.count(path)) return;
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    // With G_FILE_MONITOR_WATCH_MOVES, GIO reports a move as MOVED_IN, MOVED_OUT or RENAMED with
    // both paths instead of a delete plus a create.
    GFileMonitor* mon = g_file_monitor(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
    g_object_unref(file);
    if (!mon) {
      std::string msg = error ? error->message : "cannot watch";
      g_clear_error(&error);
      throw HostError("failed to watch '" + path + "': " + msg);
    }
    g_signal_connect(mon, "changed", G_CALLBACK(&Monitors::onChanged), this);
    monitors[path] = mon;
    if (!recursive) return;
    std::vector<DirEntry> entries;
    try {
      entries = fs::read_dir(path);
    } catch (...) {
      return;  // a file, or a folder we may not read
    }
    for (const auto& e : entries) {
      // Links to folders are not followed, which also keeps a link loop from recursing without
      // end.
      if (!e.isDirectory || e.isSymlink) continue;
      try {
        add(path + "/" + e.name);
      } catch (...) {
        // One unwatchable folder does not stop the rest.
      }
    }
  }

  static std::string path_of(GFile* file) {
    char* p = file ? g_file_get_path(file) : nullptr;
    std::string out = p ? p : "";
    g_free(p);
    return out;
  }

  // GLib calls this static function with the Monitors that was passed to g_signal_connect as
  // `self`.
  static void onChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent kind, gpointer self) {
    try {
      static_cast<Monitors*>(self)->changed(file, other, kind);
    } catch (...) {
      // No exception may cross into GLib.
    }
  }

  // Watch thread only. A new folder under a recursive watch gets its own monitors here, so changes
  // inside it are seen. The sink is locked only inside the posted job, since Sink belongs to the
  // loop thread.
  void changed(GFile* file, GFile* other, GFileMonitorEvent kind) {
    std::string path = path_of(file);
    if (path.empty()) return;
    Changes changes;
    switch (kind) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
        changes.emplace_back(path, "create");
        // exists is checked first because stat throws when the item is already gone.
        if (recursive && fs::exists(path) && fs::stat(path).isDirectory) {
          try {
            add(path);
          } catch (...) {
          }
        }
        break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
        changes.emplace_back(path, "remove");
        break;
      case G_FILE_MONITOR_EVENT_RENAMED:
        // A rename is reported as the old path removed and the new path created.
        changes.emplace_back(path, "remove");
        if (std::string to = path_of(other); !to.empty()) changes.emplace_back(to, "create");
        break;
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
        changes.emplace_back(path, "modify");
        break;
      default:
        // Other event kinds are ignored and nothing is posted.
        return;
    }
    loop->post([sink = sink, changes = std::move(changes)] {
      if (auto s = sink.lock()) s->record(changes);
    });
  }
};

struct Job {
  std::function<void()> fn;
};

}  // namespace

struct WatchThread::Core {
  // A private context keeps this thread's monitors and sources off the default main context.
  GMainContext* ctx = g_main_context_new();
  GMainLoop* gloop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  std::map<uint64_t, std::unique_ptr<Monitors>> watches;  // watch thread only
  uint64_t nextId = 1;                                    // loop thread only

  Core() {
    thread = std::thread([this] {
      // Monitors created while this context is the thread default deliver their signals on this
      // thread.
      g_main_context_push_thread_default(ctx);
      g_main_loop_run(gloop);
      // The monitors are destroyed on this thread after the loop stops and before the context is
      // popped.
      watches.clear();
      g_main_context_pop_thread_default(ctx);
    });
  }

  ~Core() {
    // The quit is queued like any job, so jobs invoked earlier run first.
    invoke([this] { g_main_loop_quit(gloop); });
    thread.join();
    g_main_loop_unref(gloop);
    g_main_context_unref(ctx);
  }

  // Any thread: runs `fn` on the watch thread, in the order of the calls.
  void invoke(std::function<void()> fn) {
    // Each job is a default-priority idle source that runs once and removes itself. The destroy
    // notify frees the Job whether or not it ran.
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        +[](gpointer data) -> gboolean {
          try {
            static_cast<Job*>(data)->fn();
          } catch (...) {
          }
          return G_SOURCE_REMOVE;
        },
        new Job{std::move(fn)}, +[](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(src, ctx);
    g_source_unref(src);
  }
};

namespace {

class GioWatchHandle : public WatchHandle {
 public:
  GioWatchHandle(std::weak_ptr<WatchThread::Core> core, uint64_t id, std::shared_ptr<Sink> sink)
      : core_(std::move(core)), id_(id), sink_(std::move(sink)) {}
  ~GioWatchHandle() override { close(); }

  void close() override {
    // Closing the sink at once stops deliveries on the loop thread even before the watch thread
    // drops the monitors.
    if (!sink_) return;
    sink_->close();
    sink_.reset();
    // The core is held weakly, so a handle that outlives the WatchThread only closes its sink.
    if (auto core = core_.lock()) {
      WatchThread::Core* c = core.get();
      uint64_t id = id_;
      // Erased on the watch thread, the only thread that touches watches.
      c->invoke([c, id] { c->watches.erase(id); });
    }
  }

 private:
  std::weak_ptr<WatchThread::Core> core_;
  uint64_t id_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace

WatchThread::WatchThread(EventLoop& loop) : loop_(loop), core_(std::make_shared<Core>()) {}

WatchThread::~WatchThread() = default;

Task<std::unique_ptr<WatchHandle>> WatchThread::watch(std::vector<std::string> paths, bool recursive,
                                                      int64_t debounceMs,
                                                      std::function<void(const WatchEvent&)> receiver) {
  auto sink = std::make_shared<Sink>(loop_, debounceMs, std::move(receiver));
  // nextId is read and raised only on the loop thread, so ids are unique without a lock.
  const uint64_t id = core_->nextId++;
  Core* core = core_.get();
  std::weak_ptr<Core> weakCore = core_;
  auto pair = make_deferred<void>();
  Resolver<void> resolver = pair.second;
  EventLoop* loop = &loop_;
  // Setup runs on the watch thread, and the sink reaches it only as a weak pointer.
  core->invoke([core, id, paths, recursive, weakSink = std::weak_ptr<Sink>(sink), loop, resolver] {
    auto m = std::make_unique<Monitors>();
    m->loop = loop;
    m->sink = weakSink;
    m->recursive = recursive;
    try {
      for (const auto& p : paths) {
        // Checked up front to report the ENOENT code; a failing add carries only GIO's message.
        if (!fs::exists(p)) throw HostError("failed to watch '" + p + "': No such file or directory", "ENOENT");
        m->add(p);
      }
    } catch (...) {
      auto e = std::current_exception();
      // Monitors for paths already added are dropped before the failure is reported.
      m.reset();
      // The deferred is settled on the loop thread.
      loop->post([resolver, e]() mutable { resolver.reject(e); });
      return;
    }
    core->watches[id] = std::move(m);
    loop->post([resolver]() mutable { resolver.resolve(); });
  });
  // Abandoned while the folders were walked: release what was set up.
  pair.first.onCancel([weakCore, id] {
    // The erase is queued behind the setup job, so it finds the monitors even when cancellation
    // comes before setup has finished.
    if (auto c = weakCore.lock()) {
      Core* raw = c.get();
      raw->invoke([raw, id] { raw->watches.erase(id); });
    }
  });
  co_await std::move(pair.first);
  // The handle owns the sink, and closing or destroying it ends the watch.
  co_return std::unique_ptr<WatchHandle>(std::make_unique<GioWatchHandle>(weakCore, id, std::move(sink)));
}

}  // namespace orlinde

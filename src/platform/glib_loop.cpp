/*
 * Implements EventLoop on a GLib main context. Posted work and timeouts become one-shot sources
 * that each own a heap record, freed by their destroy notify. Timers are also tracked by id in
 * timers_ so they can be cancelled. Callbacks swallow exceptions so none cross into GLib.
 */
#include "platform/glib_loop.hpp"

#include <chrono>

namespace orlinde {

namespace {
struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  try {
    p->fn();
  } catch (...) {
    // No exception may cross into GLib; the callback's owner reports its own failures.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }
}  // namespace

struct GLibLoop::Timer {
  GLibLoop* loop;
  TimerId id;
  std::function<void()> fn;
};

// A null ctx falls back to the global default context. Either way a reference is taken, which the
// destructor releases.
GLibLoop::GLibLoop(GMainContext* ctx)
    : ctx_(ctx ? g_main_context_ref(ctx) : g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(ctx_, FALSE)) {}

GLibLoop::~GLibLoop() {
  for (auto& [id, src] : timers_) {
    g_source_destroy(src);
    g_source_unref(src);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(ctx_);
}

void GLibLoop::post(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, run_posted, new Posted{std::move(fn)}, free_posted);
  g_source_attach(src, ctx_);
  // The context holds its own reference after attach. The source lives until run_posted returns
  // G_SOURCE_REMOVE, and then free_posted deletes the Posted.
  g_source_unref(src);
}

gboolean GLibLoop::fireTimer(gpointer data) {
  auto* t = static_cast<Timer*>(data);
  GLibLoop* self = t->loop;
  // The map entry is dropped before fn runs. A clearTimeout of this id from inside fn then finds
  // nothing and does not unref the source again.
  auto fn = std::move(t->fn);
  auto it = self->timers_.find(t->id);
  if (it != self->timers_.end()) {
    g_source_unref(it->second);
    self->timers_.erase(it);
  }
  try {
    fn();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

TimerId GLibLoop::setTimeout(int64_t ms, std::function<void()> fn) {
  TimerId id = nextId_++;
  // A negative delay is clamped to 0, so the timer fires on the next iteration.
  GSource* src = g_timeout_source_new(static_cast<guint>(ms < 0 ? 0 : ms));
  g_source_set_callback(src, fireTimer, new Timer{this, id, std::move(fn)},
                        [](gpointer d) { delete static_cast<Timer*>(d); });
  g_source_attach(src, ctx_);
  // The map keeps the creating reference. It is released by fireTimer, clearTimeout or the
  // destructor.
  timers_[id] = src;
  return id;
}

void GLibLoop::clearTimeout(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_destroy(it->second);
  g_source_unref(it->second);
  timers_.erase(it);
}

int64_t GLibLoop::now() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void GLibLoop::run() { g_main_loop_run(loop_); }
void GLibLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace orlinde

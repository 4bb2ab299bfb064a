// orlinde-desktop: the desktop host, started by the `orlinde` launcher. Opens
// the main window on the embedded interface and serves the page's bridge calls
// until the window closes.
//   orlinde [--data-dir DIR] [--smoke-test SNAPSHOT.png] [--print-ready]
#include <gtk/gtk.h>

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs_ops.hpp"
#include "platform/huge_pages.hpp"
#include "host/application.hpp"
#include "host/desktop/appearance.hpp"
#include "host/desktop/desktop_window.hpp"
#include "host/desktop/native_commands.hpp"
#include "host/embed/startup.hpp"
#include "host/embed/ui_documents.hpp"

using namespace orlinde;

namespace {

// Milliseconds from the launcher's exec to now (the kernel counts the start
// in clock ticks, so this is good to 10 ms); -1 when unknown.
double ms_since_exec() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return -1;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Field 22 (starttime) counts after the ")" that ends the program's name.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long start = 0;
  int field = 2;
  for (const char* q = p + 1; *q; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 22) {
        start = std::strtoull(q + 1, nullptr, 10);
        break;
      }
    }
  }
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double startMs = static_cast<double>(start) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6 - startMs;
}

// Builds the services on a thread of their own, with a stack as large as the
// main thread's, while the main thread starts GTK and the web view; `get`
// waits for them. Nothing runs on the loop until then, so the services still
// serve on the loop thread only.
class ServicesBuilder {
 public:
  ServicesBuilder(EventLoop& loop, Application::Options options) : loop_(loop), options_(std::move(options)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    started_ = pthread_create(&thread_, &attr, &ServicesBuilder::run, this) == 0;
    pthread_attr_destroy(&attr);
    if (!started_) build();  // no thread to be had: build them here
  }
  ~ServicesBuilder() {
    join();
    app_.reset();
  }
  Application& get() {
    join();
    if (error_) std::rethrow_exception(error_);
    return *app_;
  }
  void reset() { app_.reset(); }

 private:
  static constexpr size_t kStackBytes = 8u << 20;
  static void* run(void* self) {
    static_cast<ServicesBuilder*>(self)->build();
    return nullptr;
  }
  void build() {
    try {
      app_ = std::make_unique<Application>(loop_, options_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

  EventLoop& loop_;
  Application::Options options_;
  pthread_t thread_{};
  bool started_ = false;
  std::unique_ptr<Application> app_;
  std::exception_ptr error_;
};

}  // namespace

int main(int argc, char** argv) {
  use_huge_page_heap(argv);
  auto started = std::chrono::steady_clock::now();
  prepare_stdio();

  std::vector<std::string> originalArgs(argv, argv + argc);
  Application::Options appOptions;
  appOptions.argv = originalArgs;
  DesktopWindow::Options windowOptions;
  windowOptions.started = started;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data-dir" && i + 1 < argc) {
      appOptions.dataDir = argv[++i];
    } else if (a == "--smoke-test" && i + 1 < argc) {
      windowOptions.smokeSnapshotPath = argv[++i];
    } else if (a == "--print-ready") {
      windowOptions.printReady = true;
    } else if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos && a != "--display" &&
               a != "--sync" && a != "--class" && a != "--name" && a != "--gdk-debug" && a != "--gtk-debug") {
      std::cerr << "usage: orlinde [--data-dir DIR] [--smoke-test SNAPSHOT.png] [--print-ready]\n";
      return 2;
    }
  }

  // Start-up phases for the bench, in milliseconds since main began.
  const bool tracing = windowOptions.printReady || !windowOptions.smokeSnapshotPath.empty();
  auto phase = [&](const char* name) {
    if (!tracing) return;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("startup-phase %s-ms: %.0f\n", name, ms);
    std::fflush(stdout);
  };
  if (tracing) {
    std::printf("startup-phase exec-to-main-ms: %.0f\n", ms_since_exec() -
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
  }

  // GTK would set the locale inside gtk_init, while the services are being
  // built on their thread: set it first, once.
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");

  // One instance per data folder: a second launch raises the running
  // window and leaves.
  std::shared_ptr<InstanceLock> instance;
  try {
    if (appOptions.dataDir.empty()) appOptions.dataDir = default_data_dir();
    fs::make_dir(appOptions.dataDir, true);
    instance = InstanceLock::acquire(appOptions.dataDir);
  } catch (const InstanceRunningError& e) {
    // A launch from the menu carries the desktop's startup id; handing it on
    // lets the running window come to the front.
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token || !*token) token = std::getenv("DESKTOP_STARTUP_ID");
    if (ask_running_instance_to_raise(e.dir(), token ? token : "")) return 0;
    std::cerr << "orlinde: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "orlinde: " << e.what() << "\n";
    return 1;
  }
  appOptions.instanceLock = instance;

  int code = 0;
  try {
    GLibLoop loop;
    std::optional<ServicesBuilder> services;
    if (display) services.emplace(loop, appOptions);
    if (!gtk_init_check(&argc, &argv)) {
      std::cerr << "orlinde: cannot open a display (use orlinde-server without one)\n";
      return 1;
    }
    // The application id: Wayland compositors and X11 window managers match
    // the window to the menu entry of that name (and its icon) by it.
    g_set_prgname("com.brackwell.orlinde");
    gdk_set_program_class("com.brackwell.orlinde");
    g_set_application_name("Orlinde");
    if (!services) services.emplace(loop, appOptions);  // a display named on the command line
    windowOptions.onClosed = [&loop] { loop.quit(); };
    windowOptions.geometryPath = appOptions.dataDir + "/window.json";
    // Before the window exists, so its first frame has the desktop's colours.
    Appearance appearance;
    phase("gtk-init");
    DesktopWindow window(ui_documents(), windowOptions);
    phase("window");
    GtkWindow* shown = window.window();
    instance->listenForRaise(loop.context(), [shown](const std::string& token) {
      // The id of the launch that asked: the window manager then treats the
      // raise as the user's own act and ends that launch's busy cursor.
      if (!token.empty()) gtk_window_set_startup_id(shown, token.c_str());
      gtk_window_present(shown);
    });
    if (auto problems = window.hardeningProblems(); !problems.empty()) {
      for (const auto& p : problems) std::cerr << "orlinde: refusing to start: " << p << "\n";
      return 1;
    }
    // The web process starts loading while the services are finished.
    window.open();
    phase("page-requested");
    Application& app = services->get();
    phase("services");
    window.attach(app.bridge());
    register_native_commands(app.bridge(), window.window());
    app.bridge().setEventSink(
        [&window](const std::string& event, const Json& payload) { window.sendEvent(event, payload); });
    loop.run();
    app.bridge().setEventSink({});
    code = window.exitCode();
    // The services go before the window whose page they served.
    services->reset();
  } catch (const std::exception& e) {
    std::cerr << "orlinde: " << e.what() << "\n";
    return 1;
  }
  return code;
}

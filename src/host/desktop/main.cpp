// orlinde-desktop: the desktop host, started by the `orlinde` launcher. Opens
// the main window on the embedded interface and serves the page's bridge calls
// until the window closes.
//   orlinde [--data-dir DIR] [--smoke-test SNAPSHOT.png] [--print-ready]
#include <gtk/gtk.h>

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/huge_pages.hpp"
#include "host/application.hpp"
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

  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "orlinde: cannot open a display (use orlinde-server without one)\n";
    return 1;
  }
  g_set_prgname("orlinde");
  g_set_application_name("Orlinde");

  int code = 0;
  try {
    GLibLoop loop;
    windowOptions.onClosed = [&loop] { loop.quit(); };
    phase("gtk-init");
    DesktopWindow window(ui_documents(), windowOptions);
    phase("window");
    if (auto problems = window.hardeningProblems(); !problems.empty()) {
      for (const auto& p : problems) std::cerr << "orlinde: refusing to start: " << p << "\n";
      return 1;
    }
    // The web process starts loading while the services are built.
    window.open();
    phase("page-requested");
    Application app(loop, appOptions);
    phase("services");
    window.attach(app.bridge());
    register_native_commands(app.bridge(), window.window());
    app.bridge().setEventSink(
        [&window](const std::string& event, const Json& payload) { window.sendEvent(event, payload); });
    loop.run();
    app.bridge().setEventSink({});
    code = window.exitCode();
  } catch (const std::exception& e) {
    std::cerr << "orlinde: " << e.what() << "\n";
    return 1;
  }
  return code;
}

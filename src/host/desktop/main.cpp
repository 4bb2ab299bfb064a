// orlinde-desktop: the desktop host, started by the `orlinde` launcher. Opens
// the main window on the embedded interface and serves the page's bridge calls
// until the window closes.
//   orlinde [--data-dir DIR] [--smoke-test SNAPSHOT.png] [--print-ready]
#include <gtk/gtk.h>

#include <chrono>
#include <iostream>
#include <string>

#include "platform/huge_pages.hpp"
#include "host/application.hpp"
#include "host/desktop/desktop_window.hpp"
#include "host/desktop/native_commands.hpp"
#include "host/embed/startup.hpp"
#include "host/embed/ui_documents.hpp"

using namespace orlinde;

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
    DesktopWindow window(ui_documents(), windowOptions);
    if (auto problems = window.hardeningProblems(); !problems.empty()) {
      for (const auto& p : problems) std::cerr << "orlinde: refusing to start: " << p << "\n";
      return 1;
    }
    // The web process starts loading while the services are built.
    window.open();
    Application app(loop, appOptions);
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

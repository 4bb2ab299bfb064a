// The main window: a GTK window holding a WebKit view that shows the embedded
// interface under the app's own scheme (orlinde://app/), carries bridge
// messages between the page and the Bridge, refuses navigation away from the
// scheme, and hands target=_blank links to the system browser.
// Thread: the GTK (loop) thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.hpp"
#include "host/desktop/page_loads.hpp"
#include "host/desktop/window_geometry.hpp"
#include "host/embed/documents.hpp"

namespace orlinde {

class DesktopWindow {
 public:
  struct Options {
    // Smoke test: once the page's first bridge call arrives, wait a second,
    // save a snapshot of the view as PNG here and close the window.
    std::string smokeSnapshotPath;
    // Print the time of the page's first bridge call (for the start-up figure).
    bool printReady = false;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Called when the window has been closed.
    std::function<void()> onClosed;
    // Where the window's size and position are kept between runs; empty:
    // the system places a window of the default size.
    std::string geometryPath;
  };

  DesktopWindow(EmbeddedTable documents, Options options);
  ~DesktopWindow();
  DesktopWindow(const DesktopWindow&) = delete;
  DesktopWindow& operator=(const DesktopWindow&) = delete;

  // Reasons the window is not configured safely; the host refuses to run then.
  std::vector<std::string> hardeningProblems() const;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  // Shows the window and starts loading the first page. The web process
  // starts meanwhile, so the caller may build the services before `attach`;
  // nothing is served until the loop runs.
  void open();
  // Connects the page to `bridge`, which must outlive the window.
  void attach(Bridge& bridge);
  // Sends an event `{event, payload}` to the page.
  void sendEvent(const std::string& event, const Json& payload);
  // 0 normally; 1 when a smoke test did not complete.
  int exitCode() const { return exitCode_; }

 private:
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onSnapshot(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer self);

  void restoreGeometry();
  void saveGeometry();

  // `page`: the page-load id of the call a reply answers; none for events.
  void deliver(const std::string& text, const std::optional<std::string>& page);
  void firstBridgeCall();
  double elapsedMs() const;

  Bridge* bridge_ = nullptr;
  EmbeddedTable documents_;
  Options options_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  PageLoads pageLoads_;
  WindowGeometry geometry_;
  bool geometrySeen_ = false;
  bool sawBridgeCall_ = false;
  guint smokeTimer_ = 0;
  int exitCode_ = 0;
};

}  // namespace orlinde

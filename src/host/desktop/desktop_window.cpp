/*
 * Hosts the app's pages in a WebKitGTK view and connects them to the bridge. Pages load from the
 * app's own URI scheme, which onSchemeRequest serves from the embedded document table. Messages
 * posted to the "orlinde" script handler go to the bridge, and its replies and sendEvent events
 * return through deliver as JavaScript function arguments. Until attach hands over the bridge, the
 * scheme answers 503 and messages are dropped. onDecidePolicy filters navigations and new windows;
 * geometry is restored on construction and saved on destroy, and a smoke mode snapshots the page
 * after its first bridge call.
 */
#include "host/desktop/desktop_window.hpp"

#include <cairo.h>

#include <cstdio>
#include <iostream>

#include "host/desktop/web_policy.hpp"

namespace orlinde {

namespace {

// Default window size; the minimum is set through the view's size request and also passed to
// place_window when restoring.
constexpr int kWidth = 1200, kHeight = 800;
constexpr int kMinWidth = 900, kMinHeight = 600;
// Smoke mode waits this long after the first bridge call before snapshotting, and fails the run if
// no bridge call arrives within the timeout.
constexpr guint kSmokeSettleMs = 1000;
constexpr guint kSmokeTimeoutS = 60;

// Drops the parameters of a Content-Type: "text/html; charset=utf-8" gives "text/html"; with no
// ';' find returns npos and the whole string is kept.
std::string mime_of(std::string_view contentType) {
  return std::string(contentType.substr(0, contentType.find(';')));
}

void open_in_browser(const char* uri) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    std::cerr << "orlinde: cannot open link: " << (err ? err->message : "unknown error") << "\n";
    g_clear_error(&err);
  }
}

}  // namespace

DesktopWindow::DesktopWindow(EmbeddedTable documents, Options options)
    : documents_(documents), options_(std::move(options)) {
  // Ephemeral: every state of the app lives in its own store, and tests with
  // a temporary data directory must leave nothing in the user's home.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kAppScheme, &DesktopWindow::onSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Local, secure and CORS-enabled let the scheme's pages act as a secure origin;
  // hardeningProblems reads the first two back from the security manager.
  webkit_security_manager_register_uri_scheme_as_local(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);

  settings_ = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  // No GPU on the machines this runs on; compositing in software costs memory for nothing.
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  // A local scheme's pages would otherwise each be an origin of their own
  // (history.replaceState across routes and module scripts fail). The page
  // still reaches no file: its policy allows only the app's own scheme.
  webkit_settings_set_allow_file_access_from_file_urls(settings_, TRUE);
  // Unlike file access above, universal access stays off; hardeningProblems reports it if it were
  // on.
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings_, FALSE);
  // Console messages reach stdout only in smoke mode, so the run's log shows page errors.
  if (!options_.smokeSnapshotPath.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings_, TRUE);

  content_ = webkit_user_content_manager_new();
  // Pages post through window.webkit.messageHandlers.orlinde; each message arrives at
  // onScriptMessage.
  webkit_user_content_manager_register_script_message_handler(content_, "orlinde");
  g_signal_connect(content_, "script-message-received::orlinde", G_CALLBACK(&DesktopWindow::onScriptMessage), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                       "user-content-manager", content_, nullptr));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopWindow::onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopWindow::onLoadChanged), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Orlinde");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  // The view's size request is the window's minimum inner size.
  gtk_widget_set_size_request(GTK_WIDGET(view_), kMinWidth, kMinHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopWindow::onDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&DesktopWindow::onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&DesktopWindow::onWindowState), this);
  // Restored after the view is packed but before open() shows the window, so the saved size is the
  // first one shown.
  restoreGeometry();
}

void DesktopWindow::restoreGeometry() {
  if (options_.geometryPath.empty()) return;
  auto saved = load_window_geometry(options_.geometryPath);
  // No saved geometry leaves the default size and GTK's own placement.
  if (!saved) return;
  std::vector<ScreenRect> monitors;
  size_t primary = 0;
  if (GdkDisplay* display = gdk_display_get_default()) {
    // Work areas leave out panels; primary is the index of the primary monitor within monitors and
    // stays 0 when none is primary or there is no display.
    GdkMonitor* primaryMonitor = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      if (m == primaryMonitor) primary = monitors.size();
      monitors.push_back({area.x, area.y, area.width, area.height});
    }
  }
  WindowGeometry g = place_window(*saved, monitors, primary, kMinWidth, kMinHeight);
  gtk_window_set_default_size(GTK_WINDOW(window_), g.width, g.height);
  // Ignored where windows cannot place themselves (Wayland): the size stays.
  gtk_window_move(GTK_WINDOW(window_), g.x, g.y);
  if (g.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  // Seeds geometry_ with the placed value; it is written back only after a configure event has set
  // geometrySeen_.
  geometry_ = g;
}

gboolean DesktopWindow::onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  // A maximized window keeps the size and place it had before, to return to.
  if (!gtk_window_is_maximized(GTK_WINDOW(widget))) {
    gtk_window_get_size(GTK_WINDOW(widget), &self->geometry_.width, &self->geometry_.height);
    gtk_window_get_position(GTK_WINDOW(widget), &self->geometry_.x, &self->geometry_.y);
    self->geometrySeen_ = true;
  }
  return FALSE;
}

gboolean DesktopWindow::onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  // Only the maximized flag changes here; the size and position from before maximizing remain in
  // geometry_.
  self->geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void DesktopWindow::saveGeometry() {
  // Nothing is written until a configure event has recorded a real size, so a window closed before
  // it was mapped keeps the old file.
  if (options_.geometryPath.empty() || !geometrySeen_) return;
  if (!save_window_geometry(options_.geometryPath, geometry_)) {
    std::cerr << "orlinde: cannot save the window's size and position to " << options_.geometryPath << "\n";
  }
}

DesktopWindow::~DesktopWindow() {
  *alive_ = false;
  if (smokeTimer_) g_source_remove(smokeTimer_);
  // Destroying the window runs onDestroy, which saves geometry and calls onClosed, unless the
  // window was already destroyed and window_ cleared.
  if (window_) gtk_widget_destroy(window_);
  g_clear_object(&content_);
  g_clear_object(&settings_);
  g_clear_object(&context_);
}

// Reads the settings back from WebKit, not from what the constructor meant to set, and hands them
// to hardening_problems.
std::vector<std::string> DesktopWindow::hardeningProblems() const {
  HardeningSettings s;
  s.developerExtras = webkit_settings_get_enable_developer_extras(settings_);
#ifdef NDEBUG
  s.debugBuild = false;
#else
  s.debugBuild = true;
#endif
  s.contentSecurityPolicy = std::string(content_security_policy());
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  s.schemeLocal = webkit_security_manager_uri_scheme_is_local(security, kAppScheme);
  s.schemeSecure = webkit_security_manager_uri_scheme_is_secure(security, kAppScheme);
  s.universalAccessFromFileUrls = webkit_settings_get_allow_universal_access_from_file_urls(settings_);
  return hardening_problems(s);
}

void DesktopWindow::open() {
  gtk_widget_show_all(window_);
  webkit_web_view_load_uri(view_, kAppStartUri);
  if (!options_.smokeSnapshotPath.empty()) {
    // In smoke mode, a page that never calls the bridge fails the run: after the timeout the
    // window is destroyed with exit code 1.
    smokeTimer_ = g_timeout_add_seconds(
        kSmokeTimeoutS,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<DesktopWindow*>(data);
          // Cleared first, so the destructor does not remove a source that has already finished.
          self->smokeTimer_ = 0;
          std::cerr << "orlinde: smoke test: the page made no bridge call\n";
          self->exitCode_ = 1;
          if (self->window_) gtk_widget_destroy(self->window_);
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

// The window keeps only a pointer, so the bridge must outlive it; before this call, scheme
// requests get 503 and script messages are ignored.
void DesktopWindow::attach(Bridge& bridge) { bridge_ = &bridge; }

void DesktopWindow::onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  ServedDocument doc;
  if (!self->bridge_) {
    doc = {503, "text/plain; charset=utf-8", "Starting"};
  } else if (is_own_origin(webkit_uri_scheme_request_get_uri(request))) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    doc = serve_document(self->documents_, path, self->bridge_->invokeKey());
    // Page addresses ("/office", "/settings") are the UI's own routes: a reload
    // there gets the page, as in the server host; missing assets stay 404.
    if (doc.status == 404 && path.rfind("/assets/", 0) != 0) {
      doc = serve_document(self->documents_, "/index.html", self->bridge_->invokeKey());
    }
  } else {
    doc = {404, "text/plain; charset=utf-8", "Not found"};
  }
  // The body is copied into GBytes, and its length is given explicitly rather than found by a
  // terminator.
  GBytes* bytes = g_bytes_new(doc.body.data(), doc.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(doc.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(doc.status), nullptr);
  // The response type gets the bare MIME type; the full Content-Type with its charset goes into
  // the headers below.
  webkit_uri_scheme_response_set_content_type(response, mime_of(doc.contentType).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", doc.contentType.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void DesktopWindow::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  if (!self->bridge_) return;
  // The page posts `[pageId, message]`; a bare message (no page id) is still
  // served, its reply dropped all the same once the page has gone.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  std::optional<std::string> page;
  JSCValue* body = value;
  g_autoptr(JSCValue) pageValue = nullptr;
  g_autoptr(JSCValue) messageValue = nullptr;
  // For an array, index 0 is the page id and index 1 the message; a non-string id leaves page
  // empty, and valid_page_id decides the rest.
  if (jsc_value_is_array(value)) {
    pageValue = jsc_value_object_get_property_at_index(value, 0);
    messageValue = jsc_value_object_get_property_at_index(value, 1);
    if (jsc_value_is_string(pageValue)) {
      gchar* id = jsc_value_to_string(pageValue);
      page = valid_page_id(id ? id : "");
      g_free(id);
    }
    body = messageValue;
  }
  // A string message is taken as it is; any other value is serialized to JSON, so both forms reach
  // the bridge as text.
  gchar* text = jsc_value_is_string(body) ? jsc_value_to_string(body) : jsc_value_to_json(body, 0);
  std::string message = text ? text : "";
  g_free(text);

  // The view's current page decides the origin: only the app's own scheme
  // may drive the bridge.
  const char* uri = webkit_web_view_get_uri(self->view_);
  // The origin comes from the view and not from the message, so a page cannot claim it; own is
  // passed to the bridge with the message.
  bool own = uri && is_own_origin(uri);
  // Only a call from the app's own origin counts as the first bridge call, which starts the smoke
  // snapshot.
  if (!self->sawBridgeCall_ && own) self->firstBridgeCall();

  // The reply may run after the window is gone; the weak pointer lets it check alive_ before
  // touching self.
  std::weak_ptr<bool> alive = self->alive_;
  auto reply = self->pageLoads_.guard([self, alive, page](std::string text) {
    if (auto a = alive.lock(); a && *a) self->deliver(text, page);
  });
  try {
    self->bridge_->handle(message, own, std::move(reply));
  } catch (const std::exception& e) {
    // No exception may cross into GLib.
    std::cerr << "orlinde: bridge failure: " << e.what() << "\n";
  }
}

void DesktopWindow::sendEvent(const std::string& event, const Json& payload) {
  Json msg = Json::object();
  msg["event"] = event;
  msg["payload"] = payload;
  // Events go out without a page id, to any page; invalid UTF-8 in strings is replaced instead of
  // making dump throw.
  deliver(msg.dump(-1, ' ', false, Json::error_handler_t::replace), std::nullopt);
}

void DesktopWindow::deliver(const std::string& text, const std::optional<std::string>& page) {
  if (!view_ || !*alive_) return;
  // The texts go in as arguments, never spliced into script source.
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "m", "s", valid);
  // An empty page id becomes null in the page through `p || null`.
  g_variant_dict_insert(&dict, "p", "s", page ? page->c_str() : "");
  g_free(valid);
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__orlindeReceive === 'function') window.__orlindeReceive(m, p || null);", -1,
      g_variant_dict_end(&dict), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean DesktopWindow::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
  // Responses are left to WebKit; only navigations and new-window requests are decided here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) uri = "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Whether the navigation is a redirect is passed to navigation_allowed along with the URI.
    if (navigation_allowed(uri, webkit_navigation_action_is_redirect(action))) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // A new window: never opened here; a link the user clicked may go to the system browser.
  if (webkit_navigation_action_is_user_gesture(action) && link_open_allowed(uri)) open_in_browser(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void DesktopWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) self->pageLoads_.committed();
  // Timing lines are printed only with printReady or in smoke mode, but the commit reaches
  // pageLoads_ either way.
  if (!self->options_.printReady && self->options_.smokeSnapshotPath.empty()) return;
  const char* name = event == WEBKIT_LOAD_COMMITTED ? "page-committed" : event == WEBKIT_LOAD_FINISHED ? "page-loaded" : nullptr;
  if (name) {
    std::printf("startup-phase %s-ms: %.0f\n", name, self->elapsedMs());
    std::fflush(stdout);
  }
}

double DesktopWindow::elapsedMs() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - options_.started).count();
}

void DesktopWindow::firstBridgeCall() {
  sawBridgeCall_ = true;
  if (options_.printReady || !options_.smokeSnapshotPath.empty()) {
    std::printf("first-bridge-call-ms: %.0f\n", elapsedMs());
    std::fflush(stdout);
  }
  if (options_.smokeSnapshotPath.empty()) return;
  // The pending smoke timeout is replaced by the settle timer, so a page that has called the
  // bridge can no longer fail by timeout.
  if (smokeTimer_) g_source_remove(smokeTimer_);
  smokeTimer_ = g_timeout_add(
      kSmokeSettleMs,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<DesktopWindow*>(data);
        self->smokeTimer_ = 0;
        // Captures only the visible region, once the page has had the settle time to render.
        webkit_web_view_get_snapshot(self->view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, &DesktopWindow::onSnapshot, self);
        return G_SOURCE_REMOVE;
      },
      this);
}

void DesktopWindow::onSnapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!surface) {
    std::cerr << "orlinde: snapshot failed: " << (err ? err->message : "unknown error") << "\n";
    g_clear_error(&err);
    self->exitCode_ = 1;
  } else {
    if (cairo_surface_write_to_png(surface, self->options_.smokeSnapshotPath.c_str()) != CAIRO_STATUS_SUCCESS) {
      std::cerr << "orlinde: cannot write " << self->options_.smokeSnapshotPath << "\n";
      self->exitCode_ = 1;
    } else {
      std::printf("snapshot: %s\n", self->options_.smokeSnapshotPath.c_str());
      std::fflush(stdout);
    }
    cairo_surface_destroy(surface);
  }
  // Destroying the window ends the smoke run whether or not the snapshot worked; exitCode_ tells
  // the two apart.
  if (self->window_) gtk_widget_destroy(self->window_);
}

void DesktopWindow::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<DesktopWindow*>(data);
  self->saveGeometry();
  // The pointers are cleared so the destructor and deliver() leave the destroyed widgets alone;
  // onClosed runs last, once the window is detached.
  self->window_ = nullptr;
  self->view_ = nullptr;
  *self->alive_ = false;
  if (self->options_.onClosed) self->options_.onClosed();
}

}  // namespace orlinde

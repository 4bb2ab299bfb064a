// The desktop's light or dark preference. The settings portal
// (org.freedesktop.portal.Settings, "org.freedesktop.appearance"
// "color-scheme") is asked first and followed while the program runs; where
// no portal answers, or it has no preference, GTK's own
// gtk-application-prefer-dark-theme (settings.ini, XSETTINGS) decides. The
// window hands the result to GTK, whose setting WebKit turns into the pages'
// prefers-color-scheme. GIO only; the GTK side lives with the window.
// Thread: the loop thread only.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace orlinde {

enum class ColorScheme { NoPreference, Dark, Light };

// The portal's value (a uint32 behind any number of variant wrappers: older
// portals answer Read with one more); anything else is no preference.
ColorScheme color_scheme_from_portal(GVariant* value);
// Whether the window should be dark: the portal's answer when it has one,
// else GTK's setting.
bool prefers_dark(ColorScheme portal, bool gtkPrefersDark);

// Reads the portal's color-scheme once a session bus is reachable and calls
// `onChange` with it, then again each time the desktop changes it. Never
// starts a session bus of its own (no autolaunch): without one, or without a
// portal, `onChange` is never called.
class ColorSchemeWatcher {
 public:
  explicit ColorSchemeWatcher(std::function<void(ColorScheme)> onChange);
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

 private:
  static void onConnected(GObject*, GAsyncResult* result, gpointer self);
  static void onRead(GObject*, GAsyncResult* result, gpointer self);
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self);

  std::function<void(ColorScheme)> onChange_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace orlinde

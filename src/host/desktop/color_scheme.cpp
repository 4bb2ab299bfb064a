#include "host/desktop/color_scheme.hpp"

#include <cstring>

namespace orlinde {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kReadTimeoutMs = 3000;
// A peer could nest variants without end; real portals use one or two.
constexpr int kMaxWrappers = 4;

}  // namespace

ColorScheme color_scheme_from_portal(GVariant* value) {
  if (!value) return ColorScheme::NoPreference;
  g_autoptr(GVariant) v = g_variant_ref(value);
  for (int i = 0; i < kMaxWrappers && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT); ++i) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return ColorScheme::NoPreference;
  switch (g_variant_get_uint32(v)) {
    case 1: return ColorScheme::Dark;
    case 2: return ColorScheme::Light;
    default: return ColorScheme::NoPreference;
  }
}

bool prefers_dark(ColorScheme portal, bool gtkPrefersDark) {
  if (portal == ColorScheme::Dark) return true;
  if (portal == ColorScheme::Light) return false;
  return gtkPrefersDark;
}

ColorSchemeWatcher::ColorSchemeWatcher(std::function<void(ColorScheme)> onChange) : onChange_(std::move(onChange)) {
  // GLib would otherwise "autolaunch" a bus through dbus-launch when none is
  // set, leaving a daemon behind the program.
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address || std::strncmp(address, "autolaunch:", 11) == 0) return;
  cancel_ = g_cancellable_new();
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel_, &ColorSchemeWatcher::onConnected, this);
}

ColorSchemeWatcher::~ColorSchemeWatcher() {
  // The cancelled callbacks still run later, on the loop; they see the
  // cancellation and do not touch this object.
  if (cancel_) g_cancellable_cancel(cancel_);
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_clear_object(&bus_);
  g_clear_object(&cancel_);
}

void ColorSchemeWatcher::onConnected(GObject*, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &err);
  if (!bus) {
    // Cancelled (the watcher is gone) or no bus: no portal to follow.
    g_clear_error(&err);
    return;
  }
  auto* self = static_cast<ColorSchemeWatcher*>(data);
  self->bus_ = bus;
  // Subscribed before reading, so a change between the two is not missed.
  self->subscription_ = g_dbus_connection_signal_subscribe(
      bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
      &ColorSchemeWatcher::onSignal, self, nullptr);
  g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                         kReadTimeoutMs, self->cancel_, &ColorSchemeWatcher::onRead, self);
}

void ColorSchemeWatcher::onRead(GObject* source, GAsyncResult* result, gpointer data) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &err);
  if (!reply) {
    // Cancelled, no portal, or a portal without the key: GTK's setting stays.
    g_clear_error(&err);
    return;
  }
  auto* self = static_cast<ColorSchemeWatcher*>(data);
  g_autoptr(GVariant) value = g_variant_get_child_value(reply, 0);
  g_variant_unref(reply);
  if (self->onChange_) self->onChange_(color_scheme_from_portal(value));
}

void ColorSchemeWatcher::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (std::strcmp(ns, kNamespace) != 0 || std::strcmp(key, kKey) != 0) return;
  auto* self = static_cast<ColorSchemeWatcher*>(data);
  if (self->onChange_) self->onChange_(color_scheme_from_portal(value));
}

}  // namespace orlinde

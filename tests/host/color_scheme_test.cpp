/*
 * Tests how a color scheme is read from the desktop settings portal and how it combines with GTK's
 * dark preference. color_scheme_from_portal is fed uint32 values, both bare and wrapped in one or
 * two variant layers, as well as wrong types, null and a 64-layer wrapping. prefers_dark is
 * checked for each portal answer against the GTK flag. FakePortal registers the portal's Settings
 * interface on a private test bus, answers Read with the value wrapped twice, and emits
 * SettingChanged on demand. This lets a ColorSchemeWatcher be seen reporting the first value and
 * then a change.
 */
#include "host/desktop/color_scheme.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace orlinde;

namespace {

TEST(ColorScheme, ReadsThePortalValueThroughItsWrappers) {
  struct Case {
    const char* trace;
    GVariant* value;
    ColorScheme want;
  };
  // 1 maps to Dark, 2 to Light and 0 to NoPreference. Any other number, a string inside a variant,
  // or a signed integer gives NoPreference.
  const Case cases[] = {
      {"dark", g_variant_new_uint32(1), ColorScheme::Dark},
      {"light", g_variant_new_uint32(2), ColorScheme::Light},
      {"no preference", g_variant_new_uint32(0), ColorScheme::NoPreference},
      {"unknown value", g_variant_new_uint32(7), ColorScheme::NoPreference},
      {"ReadOne: one variant", g_variant_new_variant(g_variant_new_uint32(1)), ColorScheme::Dark},
      {"Read: two variants", g_variant_new_variant(g_variant_new_variant(g_variant_new_uint32(1))), ColorScheme::Dark},
      {"wrong type", g_variant_new_variant(g_variant_new_string("dark")), ColorScheme::NoPreference},
      {"signed", g_variant_new_int32(1), ColorScheme::NoPreference},
  };
  for (const auto& c : cases) {
    // The g_variant_new_* results are floating references; sinking them lets the unref below free
    // each one.
    g_variant_ref_sink(c.value);
    EXPECT_EQ(color_scheme_from_portal(c.value), c.want) << c.trace;
    g_variant_unref(c.value);
  }
  // A null variant is accepted and read as no preference.
  EXPECT_EQ(color_scheme_from_portal(nullptr), ColorScheme::NoPreference);

  // Wrapped deeper than any portal does: refused, not unwrapped without end.
  GVariant* deep = g_variant_new_uint32(1);
  // Adds 64 variant layers, far more than the two the fake portal uses; the reader must refuse
  // this rather than keep unwrapping.
  for (int i = 0; i < 64; ++i) deep = g_variant_new_variant(deep);
  g_variant_ref_sink(deep);
  EXPECT_EQ(color_scheme_from_portal(deep), ColorScheme::NoPreference);
  g_variant_unref(deep);
}

TEST(ColorScheme, ThePortalDecidesAndGtkFillsIn) {
  // A Dark or Light answer from the portal wins over the GTK flag; only NoPreference falls back to
  // the flag.
  EXPECT_TRUE(prefers_dark(ColorScheme::Dark, false));
  EXPECT_FALSE(prefers_dark(ColorScheme::Light, true));
  EXPECT_TRUE(prefers_dark(ColorScheme::NoPreference, true));
  EXPECT_FALSE(prefers_dark(ColorScheme::NoPreference, false));
}

// A settings portal on a private session bus: answers Read with the value
// wrapped twice, as older portals do, and announces changes.
class FakePortal {
 public:
  explicit FakePortal(GDBusConnection* bus) : bus_(bus) {
    // The introspection XML declares only Read and SettingChanged, which are the members the
    // watcher test exercises.
    static const char* kXml =
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Only method calls are handled; the property get and set slots are null.
    static const GDBusInterfaceVTable vtable = {&FakePortal::onCall, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // owned_ is set in the name-acquired callback, which runs on the default main context, so the
    // test spins that context until owned() is true before creating the watcher.
    owner_ = g_bus_own_name_on_connection(bus_, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer self) {
                                            static_cast<FakePortal*>(self)->owned_ = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~FakePortal() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
  }
  bool owned() const { return owned_; }
  void change(const char* ns, const char* key, guint32 value) {
    // The signal carries the value wrapped once, as (ssv), unlike Read's double wrapping, so the
    // watcher is exercised on both shapes.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", g_variant_new("(ssv)", ns, key, g_variant_new_uint32(value)),
                                  nullptr);
  }
  // The value Read returns; 1 maps to Dark, so the watcher's first report is Dark.
  guint32 value = 1;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    g_variant_get(params, "(&s&s)", &ns, &key);
    // Any namespace or key other than appearance/color-scheme gets a NotFound D-Bus error instead
    // of a value.
    if (g_strcmp0(ns, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such key");
      return;
    }
    // The (v) reply holds a variant that holds the uint32, which is the double wrapping that
    // color_scheme_from_portal is shown to unwrap above.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->value))));
  }
  GDBusConnection* bus_;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
};

// Iterates the default main context without blocking until done() holds or 10 seconds pass, then
// returns done() again, so a timeout shows up as false.
bool spin_until(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

TEST(ColorScheme, FollowsThePortalWhileRunning) {
  // GTestDBus starts a private bus and points the session bus address at it, so code that resolves
  // the session bus reaches this bus during the test.
  GTestDBus* testBus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(testBus);
  {
    g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The portal gets its own connection to the test bus, and it is released at the end of the
    // block, before the bus is brought down.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(bus);
    FakePortal portal(bus);
    ASSERT_TRUE(spin_until([&] { return portal.owned(); }));

    std::vector<ColorScheme> seen;
    ColorSchemeWatcher watcher([&](ColorScheme s) { seen.push_back(s); });
    // Before any signal, the watcher must report exactly once, and that report must be Dark,
    // matching the fake's value of 1.
    ASSERT_TRUE(spin_until([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0], ColorScheme::Dark);

    portal.change("org.freedesktop.appearance", "accent-color", 2);  // another key: not ours
    portal.change("org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(spin_until([&] { return seen.size() >= 2; }));
    // The accent-color signal must not produce a report, so the list is exactly the first Dark
    // followed by Light from value 2.
    EXPECT_EQ(seen, (std::vector<ColorScheme>{ColorScheme::Dark, ColorScheme::Light}));
    g_object_unref(bus);
  }
  g_test_dbus_down(testBus);
  g_object_unref(testBus);
}

}  // namespace

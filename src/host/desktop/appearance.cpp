/*
 * Keeps GTK's prefer-dark setting in line with the desktop. The constructor reads GTK's current
 * value, applies it, then follows two inputs: GTK's notify signal updates gtkDark_ and the portal
 * watcher updates portal_, each followed by apply(). applied_ holds the last value written, so the
 * notify caused by this object's own write can be told apart.
 */
#include "host/desktop/appearance.hpp"

namespace orlinde {

namespace {
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";
}

Appearance::Appearance() : settings_(gtk_settings_get_default()) {
  // Without default settings (no display), nothing is watched and dark() stays false.
  if (!settings_) return;
  gboolean dark = FALSE;
  g_object_get(settings_, kPreferDark, &dark, nullptr);
  gtkDark_ = dark;
  apply();
  handler_ = g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme",
                              G_CALLBACK(&Appearance::onGtkSetting), this);
  watcher_ = std::make_unique<ColorSchemeWatcher>([this](ColorScheme scheme) {
    portal_ = scheme;
    apply();
  });
}

Appearance::~Appearance() {
  watcher_.reset();
  if (settings_ && handler_) g_signal_handler_disconnect(settings_, handler_);
}

void Appearance::apply() {
  // The portal wins when it has a preference: Light with gtkDark_ true gives false, NoPreference
  // with gtkDark_ true gives true.
  applied_ = prefers_dark(portal_, gtkDark_);
  gboolean current = FALSE;
  g_object_get(settings_, kPreferDark, &current, nullptr);
  if (static_cast<bool>(current) != applied_) g_object_set(settings_, kPreferDark, applied_ ? TRUE : FALSE, nullptr);
}

void Appearance::onGtkSetting(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Appearance*>(data);
  gboolean value = FALSE;
  g_object_get(self->settings_, kPreferDark, &value, nullptr);
  // Our own write comes back here with the value just applied; any other
  // value is the desktop's.
  if (static_cast<bool>(value) == self->applied_) return;
  self->gtkDark_ = value;
  self->apply();
}

}  // namespace orlinde

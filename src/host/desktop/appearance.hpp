// Keeps GTK's gtk-application-prefer-dark-theme, which WebKit turns into the
// pages' prefers-color-scheme, on the desktop's preference (color_scheme.hpp),
// live. GTK's value as the desktop set it (settings.ini, XSETTINGS) is read
// before this writes it and followed when the desktop changes it.
// Thread: the GTK (loop) thread only; create after gtk_init.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "host/desktop/color_scheme.hpp"

namespace orlinde {

class Appearance {
 public:
  Appearance();
  ~Appearance();
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  bool dark() const { return applied_; }

 private:
  static void onGtkSetting(GObject*, GParamSpec*, gpointer self);
  void apply();

  GtkSettings* settings_ = nullptr;
  gulong handler_ = 0;
  bool gtkDark_ = false;
  bool applied_ = false;
  ColorScheme portal_ = ColorScheme::NoPreference;
  std::unique_ptr<ColorSchemeWatcher> watcher_;
};

}  // namespace orlinde

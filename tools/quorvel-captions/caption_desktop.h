// What the window takes from the desktop and asks of it: light or dark (following the desktop's
// colour scheme, GNOME's setting or else GTK's own, unless the user chose one), and staying on top of other windows. GTK 4 has no
// way to ask for the latter; on X11 the window manager is asked directly (the EWMH "above"
// state); elsewhere (Wayland) only the desktop's own window menu can do it, and the window says
// so.
//
// Threads: GTK's main thread.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "caption_window_settings.h"

namespace quorvel::captions {

class CaptionDesktop {
 public:
  CaptionDesktop();
  ~CaptionDesktop();

  void setAppearance(CaptionAppearance appearance);
  CaptionAppearance appearance() const { return appearance_; }
  // Whether the desktop prefers dark, as far as can be told.
  bool desktopPrefersDark() const;

  // Whether this desktop lets the window ask to stay on top.
  static bool canKeepAbove(Gtk::Window& window);
  // Asks the window manager; false where that cannot be done.
  static bool setKeepAbove(Gtk::Window& window, bool above);
  // What to tell a user where the window cannot ask for itself.
  static const char* keepAboveHint();

 private:
  void apply();

  CaptionAppearance appearance_ = CaptionAppearance::followDesktop;
  bool gtkPrefersDark_;  // GTK's own setting when the window started
  Glib::RefPtr<Gio::Settings> interface_;  // org.gnome.desktop.interface, when installed
  sigc::connection changed_;
};

}  // namespace quorvel::captions

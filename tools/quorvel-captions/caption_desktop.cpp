#include "caption_desktop.h"

#include <gdk/gdk.h>
#if defined(GDK_WINDOWING_X11) && defined(QUORVEL_WITH_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/x11/gdkx.h>
#endif

namespace quorvel::captions {

CaptionDesktop::CaptionDesktop()
    : gtkPrefersDark_(Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme()) {
  // GNOME keeps its colour scheme in GSettings; look the schema up first, since asking for a
  // schema that is not installed ends the process.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE) : nullptr;
  if (schema && g_settings_schema_has_key(schema, "color-scheme")) {
    interface_ = Gio::Settings::create("org.gnome.desktop.interface");
    changed_ = interface_->signal_changed("color-scheme").connect([this](const Glib::ustring&) {
      apply();
    });
  }
  if (schema) g_settings_schema_unref(schema);
  apply();
}

CaptionDesktop::~CaptionDesktop() { changed_.disconnect(); }

bool CaptionDesktop::desktopPrefersDark() const {
  if (interface_) return interface_->get_string("color-scheme") == "prefer-dark";
  // Elsewhere GTK's own settings (settings.ini, or a theme such as "Adwaita:dark" through
  // GTK_THEME) already say it.
  return gtkPrefersDark_;
}

void CaptionDesktop::setAppearance(CaptionAppearance appearance) {
  appearance_ = appearance;
  apply();
}

void CaptionDesktop::apply() {
  const bool dark = appearance_ == CaptionAppearance::dark ||
                    (appearance_ == CaptionAppearance::followDesktop && desktopPrefersDark());
  Gtk::Settings::get_default()->property_gtk_application_prefer_dark_theme() = dark;
}

bool CaptionDesktop::canKeepAbove(Gtk::Window& window) {
#if defined(GDK_WINDOWING_X11) && defined(QUORVEL_WITH_X11)
  return GDK_IS_X11_DISPLAY(window.get_display()->gobj());
#else
  (void)window;
  return false;
#endif
}

bool CaptionDesktop::setKeepAbove(Gtk::Window& window, bool above) {
#if defined(GDK_WINDOWING_X11) && defined(QUORVEL_WITH_X11)
  if (!canKeepAbove(window)) return false;
  auto surface = window.get_surface();
  if (!surface) return false;
  GdkDisplay* display = window.get_display()->gobj();
  Display* x = gdk_x11_display_get_xdisplay(display);
  const Window xid = gdk_x11_surface_get_xid(surface->gobj());
  // EWMH: a _NET_WM_STATE client message to the root window adds or removes the state.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(x, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = above ? 1 : 0;  // _NET_WM_STATE_ADD or _REMOVE
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(x, "_NET_WM_STATE_ABOVE", False));
  e.xclient.data.l[2] = 0;
  e.xclient.data.l[3] = 1;  // a normal application
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x);
  return true;
#else
  (void)window;
  (void)above;
  return false;
#endif
}

const char* CaptionDesktop::keepAboveHint() {
  return "This desktop does not let windows put themselves on top. Use the window menu instead: "
         "press Alt+Space (or right-click the title bar) and choose “Always on Top”.";
}

}  // namespace quorvel::captions

// Small things every part of the window's GTK code needs.
#pragma once

#include <gtkmm.h>

namespace quorvel::captions {

// The name screen readers (and the accessibility tree) give a widget.
inline void setAccessibleLabel(Gtk::Accessible& widget, const Glib::ustring& text) {
  Glib::Value<Glib::ustring> value;
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(text);
  widget.update_property(Gtk::Accessible::Property::LABEL, value);
}

// The longer description screen readers give a widget.
inline void setAccessibleDescription(Gtk::Accessible& widget, const Glib::ustring& text) {
  Glib::Value<Glib::ustring> value;
  value.init(Glib::Value<Glib::ustring>::value_type());
  value.set(text);
  widget.update_property(Gtk::Accessible::Property::DESCRIPTION, value);
}

}  // namespace quorvel::captions

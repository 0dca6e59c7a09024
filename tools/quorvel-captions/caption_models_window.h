// The speech models: each language the helper has installed or can install, with an Install
// button and the installation's progress, and a way to caption in it.
//
// Threads: GTK's main thread.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "caption_models.h"

namespace quorvel::captions {

class CaptionModelsWindow : public Gtk::Window {
 public:
  CaptionModelsWindow(std::function<void(const std::string&)> install,
                      std::function<void(const std::string&)> use);
  void setRows(const std::vector<CaptionModelRow>& rows, const std::string& current);

 private:
  std::function<void(const std::string&)> install_;
  std::function<void(const std::string&)> use_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ListBox list_;
  Gtk::Label empty_;
  Gtk::Box box_{Gtk::Orientation::VERTICAL};
};

}  // namespace quorvel::captions

// The history: every final with its time and, in a call, its speaker, in a selectable text that
// scrolls and follows the newest words; a search that shows only the finals holding it; copy
// (the selection, or everything shown) and export as plain text, SubRip or WebVTT.
//
// Threads: GTK's main thread.
#pragma once

#include <gtkmm.h>

#include <functional>

#include "caption_history.h"

namespace quorvel::captions {

class CaptionHistoryWindow : public Gtk::Window {
 public:
  // onClear: the user asked to clear the history.
  CaptionHistoryWindow(const CaptionHistory& history, std::function<void()> onClear);
  ~CaptionHistoryWindow() override { scrolling_.disconnect(); }

  // A final entered the history at this index.
  void added(size_t index);
  // The history changed otherwise (cleared): show it again.
  void reload();
  void focusSearch();

 private:
  void render();
  void appendEntry(const CaptionFinal& entry, bool speakers);
  void copy();
  void exportAs(const char* extension);
  void keepAtEnd();

  const CaptionHistory& history_;
  std::function<void()> onClear_;
  Gtk::HeaderBar header_;
  Gtk::SearchEntry search_;
  Gtk::Button copy_;
  Gtk::MenuButton export_;
  Gtk::Button clear_;
  Gtk::ScrolledWindow scroller_;
  Gtk::TextView text_;
  Gtk::Label status_;
  Gtk::Box box_{Gtk::Orientation::VERTICAL};
  Glib::RefPtr<Gtk::FileChooserNative> chooser_;
  std::vector<size_t> shown_;  // the entries in view, by index
  bool namedSpeakers_ = false;
  bool stale_ = false;  // changed while hidden
  bool follow_ = true;  // the view is at its end and stays there as lines come
  sigc::connection scrolling_;
};

}  // namespace quorvel::captions

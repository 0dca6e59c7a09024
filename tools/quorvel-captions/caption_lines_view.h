// The caption text: the transcript's turns in large type, aligned to the bottom so that the
// newest words are always in view and older lines scroll up and out of it. Words being heard
// are drawn lighter and settle in place when their final comes; in a call each turn begins with
// its speaker, in a colour of its own. The type follows the desktop's font, times a scale the
// user chooses. For accessibility it is a log (new text is added in order, old text leaves)
// whose label is the text, so screen readers (and tests) can read it.
//
// Threads: GTK's main thread, like every widget.
#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

#include <string>
#include <vector>

#include "caption_transcript.h"

namespace quorvel::captions {

class CaptionLinesView : public Glib::ExtraClassInit, public Gtk::Widget {
 public:
  static constexpr double kDesktopFontFactor = 2.0;  // captions are this much larger than text

  CaptionLinesView();

  void setTurns(std::vector<CaptionTranscript::Turn> turns, bool nameSpeakers);
  // The user's scale on top of the desktop's font, and how many lines the natural height holds.
  void setScale(double scale);
  double scale() const { return scale_; }
  void setLines(int lines);
  // The plain text shown (every turn, speakers named as drawn).
  const std::string& text() const { return text_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                     int& minimumBaseline, int& naturalBaseline) const override;
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  Pango::FontDescription font() const;
  int lineHeight() const;
  Glib::RefPtr<Pango::Layout> layout(int width) const;

  std::vector<CaptionTranscript::Turn> turns_;
  bool nameSpeakers_ = false;
  double scale_ = 1.0;
  int lines_ = 3;
  std::string text_;
};

}  // namespace quorvel::captions

/*
 * A custom GTK widget that draws the transcript's turns, keeping only the newest whole lines that
 * fit, aligned to the bottom. setTurns stores the turns and builds the plain text used as the
 * accessible label. layout() rebuilds the same text with Pango attributes: a bold, coloured
 * speaker prefix, and lighter alpha on volatile spans. The font is the desktop font times
 * kDesktopFontFactor times scale_. measure_vfunc asks for lines_ line heights plus padding, and
 * snapshot_vfunc clips away every line above those that fit, so any change to font, scale or lines
 * queues a resize.
 */
#include "caption_lines_view.h"

#include <algorithm>
#include <cmath>

#include "caption_gtk_support.h"

namespace quorvel::captions {

namespace {

constexpr int kPadding = 12;
constexpr double kHeardAlpha = 0.55;  // words being heard, against settled ones

// Maps 0..1 to Pango's 16-bit channel and clamps values outside it: 0.55 becomes 36044.
guint16 channel(double v) { return static_cast<guint16>(std::clamp(v, 0.0, 1.0) * 65535.0); }

// A speaker's colour, readable on the theme's background (light text means a dark theme).
Gdk::RGBA speakerColor(const std::string& speaker, const Gdk::RGBA& text) {
  // The Rec. 709 luma of the theme's text colour decides the palette: white text gives 1.0, above
  // 0.5, so the light colours are chosen. Only "You" has its own colour, and every other speaker
  // shares the second.
  const bool dark = 0.2126 * text.get_red() + 0.7152 * text.get_green() + 0.0722 * text.get_blue() > 0.5;
  Gdk::RGBA c;
  if (speaker == "You") c.set(dark ? "#99c1f1" : "#1a5fb4");
  else c.set(dark ? "#ffbe6f" : "#a33d00");
  return c;
}

// Runs at class initialisation through ExtraClassInit, so every instance reports the log
// accessible role.
void classInit(void* gClass, void*) {
  gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(gClass), GTK_ACCESSIBLE_ROLE_LOG);
}

}  // namespace

// The custom type name gives the widget its own GType, so classInit sets the role on this class
// alone.
CaptionLinesView::CaptionLinesView()
    : Glib::ObjectBase("QuorvelCaptionLinesView"), Glib::ExtraClassInit(classInit) {
  set_name("caption-text");
  add_css_class("caption-text");
  set_hexpand(true);
  set_vexpand(true);
  // The desktop's font changes the size of everything.
  Gtk::Settings::get_default()->property_gtk_font_name().signal_changed().connect([this] {
    // Both the measured size and the line height come from the desktop font, so a font change must
    // remeasure and not only redraw.
    queue_resize();
  });
}

// The turns are moved in, so the caller's vector is not copied.
void CaptionLinesView::setTurns(std::vector<CaptionTranscript::Turn> turns, bool nameSpeakers) {
  turns_ = std::move(turns);
  nameSpeakers_ = nameSpeakers;
  std::string text;
  for (const auto& turn : turns_) {
    // Turns are joined by newlines and spans by single spaces. layout() must build the same
    // string, or text() would differ from what is drawn.
    if (!text.empty()) text += '\n';
    if (nameSpeakers_ && !turn.speaker.empty()) text += turn.speaker + ": ";
    for (size_t i = 0; i < turn.spans.size(); ++i) {
      if (i > 0) text += ' ';
      text += turn.spans[i].text;
    }
  }
  // The label is reset only when the text changes. The redraw still happens, because a span
  // settling from volatile to final keeps its text but loses its lighter alpha.
  if (text != text_) {
    text_ = std::move(text);
    setAccessibleLabel(*this, text_);
  }
  queue_draw();
}

void CaptionLinesView::setScale(double scale) {
  // Clamped to 0.5..4.0, so a scale of 10 draws at 4.
  scale_ = std::clamp(scale, 0.5, 4.0);
  queue_resize();
}

void CaptionLinesView::setLines(int lines) {
  // Clamped to 1..6 lines of natural height.
  lines_ = std::clamp(lines, 1, 6);
  queue_resize();
}

Pango::FontDescription CaptionLinesView::font() const {
  Pango::FontDescription desc(Gtk::Settings::get_default()->property_gtk_font_name().get_value());
  int size = desc.get_size();
  // A font string without a size falls back to 11 points.
  if (size <= 0) size = 11 * PANGO_SCALE;
  // An absolute size is in pixels, and three quarters of it is points at 96 dpi: 16 px becomes 12
  // pt.
  if (desc.get_size_is_absolute()) size = size * 3 / 4;  // pixels to points, near enough
  // For example, an 11 pt desktop font at scale 1.5 gives 11 × 2 × 1.5 = 33 pt.
  desc.set_size(static_cast<int>(std::lround(size * kDesktopFontFactor * scale_)));
  return desc;
}

int CaptionLinesView::lineHeight() const {
  // "Ag" covers both ascender and descender, so the height is a full line. The const_cast is
  // needed because create_pango_layout is not const.
  auto l = const_cast<CaptionLinesView*>(this)->create_pango_layout("Ag");
  l->set_font_description(font());
  int w = 0, h = 0;
  l->get_pixel_size(w, h);
  // At least 1, so snapshot_vfunc can divide by it.
  return std::max(h, 1);
}

Gtk::SizeRequestMode CaptionLinesView::get_request_mode_vfunc() const {
  // The height does not depend on the width, which is why measure_vfunc ignores forSize.
  return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

void CaptionLinesView::measure_vfunc(Gtk::Orientation orientation, int, int& minimum,
                                     int& natural, int& minimumBaseline,
                                     int& naturalBaseline) const {
  minimumBaseline = naturalBaseline = -1;
  if (orientation == Gtk::Orientation::HORIZONTAL) {
    minimum = 200;
    natural = 720;
  } else {
    // The minimum is one line and the natural size is lines_ lines: a 40 px line with 3 lines
    // gives 40 × 3 + 24 = 144.
    minimum = lineHeight() + 2 * kPadding;
    natural = lineHeight() * lines_ + 2 * kPadding;
  }
}

Glib::RefPtr<Pango::Layout> CaptionLinesView::layout(int width) const {
  auto l = const_cast<CaptionLinesView*>(this)->create_pango_layout("");
  l->set_font_description(font());
  // Pango widths are in Pango units. A width of at least one pixel keeps wrapping enabled even
  // before allocation.
  l->set_width(std::max(width, 1) * PANGO_SCALE);
  l->set_wrap(Pango::WrapMode::WORD_CHAR);
  // Both speaker colours are chosen against this theme foreground.
  const Gdk::RGBA fg = get_style_context()->get_color();
  Pango::AttrList attrs;
  std::string text;
  const auto add = [&](Pango::Attribute attr, size_t from, size_t to) {
    // Attribute indices are byte offsets into the UTF-8 text, which is why from and to are taken
    // from text.size() as the string grows.
    attr.set_start_index(static_cast<unsigned>(from));
    attr.set_end_index(static_cast<unsigned>(to));
    attrs.insert(attr);
  };
  for (const auto& turn : turns_) {
    if (!text.empty()) text += '\n';
    if (nameSpeakers_ && !turn.speaker.empty()) {
      const size_t from = text.size();
      text += turn.speaker + ": ";
      const Gdk::RGBA c = speakerColor(turn.speaker, fg);
      add(Pango::Attribute::create_attr_weight(Pango::Weight::BOLD), from, text.size());
      add(Pango::Attribute::create_attr_foreground(channel(c.get_red()), channel(c.get_green()),
                                                    channel(c.get_blue())),
          from, text.size());
    }
    for (size_t i = 0; i < turn.spans.size(); ++i) {
      if (i > 0) text += ' ';
      const size_t from = text.size();
      text += turn.spans[i].text;
      // Only alpha is set on volatile spans, so they keep the theme colour at 55 per cent opacity
      // and change only in alpha when they settle.
      if (turn.spans[i].isVolatile)
        add(Pango::Attribute::create_attr_foreground_alpha(channel(kHeardAlpha)), from, text.size());
    }
  }
  l->set_text(text);
  l->set_attributes(attrs);
  return l;
}

void CaptionLinesView::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // Nothing is drawn until the widget has room inside its padding and there is at least one turn.
  const int width = get_width() - 2 * kPadding;
  const int height = get_height() - 2 * kPadding;
  if (width <= 0 || height <= 0 || turns_.empty()) return;
  auto l = layout(width);
  // Whole lines that fit, the newest at the bottom.
  const int fit = std::max(height / lineHeight(), 1);
  // With 100 px of room and 40 px lines, two lines fit. At least one is shown even when a line is
  // taller than the room.
  const int count = l->get_line_count();
  int firstShown = 0;
  int total = 0;
  {
    Pango::LayoutIter it = l->get_iter();
    int index = 0;
    do {
      int top = 0, bottom = 0;
      it.get_line_yrange(top, bottom);
      if (index == std::max(count - fit, 0)) {
        firstShown = top;
      }
      total = bottom;
      ++index;
    } while (it.next_line());
  }
  // Pango units to pixels.
  const int y0 = firstShown / PANGO_SCALE;
  const int y1 = total / PANGO_SCALE;
  // Capped at the room available, for a single line taller than it.
  const int shownHeight = std::min(y1 - y0, height);
  // Only the whole lines shown: the one above them is clipped away entirely.
  const float top = static_cast<float>(kPadding + height - shownHeight);
  // The block of shown lines sits at the bottom of the padded area: its top is kPadding + height -
  // shownHeight.
  graphene_rect_t clip = GRAPHENE_RECT_INIT(0.f, top, static_cast<float>(get_width()),
                                            static_cast<float>(shownHeight));
  snapshot->save();
  snapshot->push_clip(&clip);
  // Shifts the layout up by y0 so the first shown line lands at the clip's top, and every earlier
  // line falls above the clip.
  graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(kPadding), top - static_cast<float>(y0));
  gtk_snapshot_translate(snapshot->gobj(), &at);
  snapshot->append_layout(l, get_style_context()->get_color());
  // pop ends the clip, and restore then undoes the translation.
  snapshot->pop();
  snapshot->restore();
}

}  // namespace quorvel::captions

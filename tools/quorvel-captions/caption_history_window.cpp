/*
 * A window that shows the shared history as text, one tagged line per final, filtered by the
 * search field. New finals are appended in place when they fall at the end and nothing filters
 * them; otherwise, or after the window was hidden, the whole view is built again. The view follows
 * the newest line until the user scrolls up. Copy and export work on the entries shown, so a
 * search also filters what is copied or exported.
 */
#include "caption_history_window.h"

#include <algorithm>
#include <ctime>

#include "caption_gtk_support.h"
#include "caption_history_export.h"

namespace quorvel::captions {

namespace {

std::string suggestedName(const char* extension) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  // The extension is added after formatting, giving names such as "captions-%Y-%m-%d-%H%M.srt"
  // filled with the local time.
  std::strftime(name, sizeof name, "captions-%Y-%m-%d-%H%M", &local);
  return std::string(name) + "." + extension;
}

}  // namespace

CaptionHistoryWindow::CaptionHistoryWindow(const CaptionHistory& history,
                                           std::function<void()> onClear)
    : history_(history), onClear_(std::move(onClear)) {
  set_title("Caption history");
  set_default_size(640, 520);
  // Closing only hides the window, so the same object and its search text are there when it is
  // shown again.
  set_hide_on_close(true);

  search_.property_placeholder_text() = "Search the history";
  search_.set_hexpand(true);
  setAccessibleLabel(search_, "Search the history");
  search_.signal_search_changed().connect([this] { render(); });
  header_.set_title_widget(search_);

  copy_.set_icon_name("edit-copy-symbolic");
  copy_.set_tooltip_text("Copy the selection, or everything shown");
  copy_.signal_clicked().connect([this] { copy(); });
  header_.pack_end(copy_);

  auto menu = Gio::Menu::create();
  menu->append("Plain text (.txt)", "history.export-txt");
  menu->append("SubRip subtitles (.srt)", "history.export-srt");
  menu->append("WebVTT subtitles (.vtt)", "history.export-vtt");
  export_.set_menu_model(menu);
  export_.set_icon_name("document-save-as-symbolic");
  export_.set_tooltip_text("Export the history");
  header_.pack_end(export_);
  auto actions = Gio::SimpleActionGroup::create();
  actions->add_action("export-txt", [this] { exportAs("txt"); });
  actions->add_action("export-srt", [this] { exportAs("srt"); });
  actions->add_action("export-vtt", [this] { exportAs("vtt"); });
  // The group name is the "history." prefix of the menu's action names, which is how menu items
  // reach these actions.
  insert_action_group("history", actions);

  clear_.set_icon_name("edit-clear-all-symbolic");
  clear_.set_tooltip_text("Clear the history");
  clear_.signal_clicked().connect([this] {
    if (onClear_) onClear_();
  });
  header_.pack_start(clear_);
  set_titlebar(header_);

  text_.set_editable(false);
  text_.set_cursor_visible(false);
  text_.set_wrap_mode(Gtk::WrapMode::WORD_CHAR);
  text_.set_left_margin(12);
  text_.set_right_margin(12);
  text_.set_top_margin(8);
  text_.set_bottom_margin(8);
  setAccessibleLabel(text_, "Caption history");
  text_.get_buffer()->create_tag("time")->property_foreground_rgba() = Gdk::RGBA("#888888");
  text_.get_buffer()->create_tag("speaker")->property_weight() = Pango::Weight::BOLD;
  scroller_.set_child(text_);
  scroller_.set_vexpand(true);
  box_.append(scroller_);
  status_.set_xalign(0);
  status_.set_margin(6);
  status_.add_css_class("dim-label");
  box_.append(status_);
  set_child(box_);

  // Updates that came while the window was hidden only marked it stale; it is rebuilt once, on
  // showing.
  signal_show().connect([this] {
    if (stale_) render();
  });
  // Following the newest lines: while the view is at its end it stays there as the text grows;
  // scrolling up stops that until the user scrolls back down.
  auto adj = scroller_.get_vadjustment();
  adj->signal_changed().connect([this] { keepAtEnd(); });
  adj->signal_value_changed().connect([this] {
    if (scrolling_.connected()) return;  // not the user
    auto a = scroller_.get_vadjustment();
    // Within 4 pixels of the end counts as at the end, so a near-bottom position still follows new
    // lines.
    follow_ = a->get_value() + a->get_page_size() >= a->get_upper() - 4;
  });
  render();
}

void CaptionHistoryWindow::focusSearch() { search_.grab_focus(); }

void CaptionHistoryWindow::keepAtEnd() {
  // A scroll already pending is enough; a second idle callback would only repeat it.
  if (!follow_ || scrolling_.connected()) return;
  // Once the text has its size (after layout, which the text view does in idle time).
  scrolling_ = Glib::signal_idle().connect(
      [this] {
        auto adj = scroller_.get_vadjustment();
        // Clamped to lower so that text shorter than the page does not scroll to a negative
        // position.
        adj->set_value(std::max(adj->get_upper() - adj->get_page_size(), adj->get_lower()));
        // Returning false runs this once and disconnects scrolling_, which lets the user's
        // scrolling count again.
        return false;
      },
      Glib::PRIORITY_LOW);
}

void CaptionHistoryWindow::appendEntry(const CaptionFinal& entry, bool speakers) {
  auto buffer = text_.get_buffer();
  // Reuses the plain-text line to get the same time of day as exports.
  const std::string line = CaptionHistoryExport::text({entry});
  // "hh:mm:ss  " leads the line; the speaker, when named, follows it.
  const std::string time = line.substr(0, 10);
  std::string rest = line.substr(10);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  // A newline goes between entries, not after the last, so the text has no trailing empty line.
  if (buffer->size() > 0) buffer->insert(buffer->end(), "\n");
  buffer->insert_with_tag(buffer->end(), time, "time");
  if (speakers && !entry.speaker.empty()) {
    buffer->insert_with_tag(buffer->end(), entry.speaker + ": ", "speaker");
  }
  buffer->insert(buffer->end(), entry.text);
}

void CaptionHistoryWindow::render() {
  stale_ = false;
  shown_ = history_.search(search_.get_text().raw());
  namedSpeakers_ = CaptionHistoryExport::namesSpeakers(history_.entries());
  // Cleared and refilled whole, which is why added() avoids this in the common case.
  text_.get_buffer()->set_text("");
  for (size_t i : shown_) appendEntry(history_.entries()[i], namedSpeakers_);
  const size_t all = history_.entries().size();
  // With no search "5 lines"; with one, "2 of 5 lines".
  status_.set_text(search_.get_text().empty()
                       ? std::to_string(all) + (all == 1 ? " line" : " lines")
                       : std::to_string(shown_.size()) + " of " + std::to_string(all) + " lines");
}

void CaptionHistoryWindow::added(size_t index) {
  if (!get_visible()) {
    stale_ = true;
    return;
  }
  const auto& entries = history_.entries();
  const bool speakers = CaptionHistoryExport::namesSpeakers(entries);
  // The usual case: a final at the end, with no search and no new speaker: append it.
  if (index + 1 == entries.size() && search_.get_text().empty() && speakers == namedSpeakers_) {
    shown_.push_back(index);
    appendEntry(entries[index], speakers);
    status_.set_text(std::to_string(entries.size()) + (entries.size() == 1 ? " line" : " lines"));
    return;
  }
  render();
}

void CaptionHistoryWindow::reload() {
  if (get_visible()) render();
  else stale_ = true;
}

void CaptionHistoryWindow::copy() {
  auto buffer = text_.get_buffer();
  Gtk::TextIter from, to;
  std::string text;
  if (buffer->get_selection_bounds(from, to)) {
    // With a selection, only the selected characters are copied; without one, every shown entry as
    // plain text with its time.
    text = buffer->get_text(from, to);
  } else {
    std::vector<CaptionFinal> finals;
    for (size_t i : shown_) finals.push_back(history_.entries()[i]);
    text = CaptionHistoryExport::text(finals);
  }
  get_clipboard()->set_text(text);
  status_.set_text("Copied");
}

void CaptionHistoryWindow::exportAs(const char* extension) {
  // Kept in a member so the dialog outlives this call until it answers.
  chooser_ = Gtk::FileChooserNative::create("Export the history", *this,
                                            Gtk::FileChooser::Action::SAVE, "_Export", "_Cancel");
  chooser_->set_current_name(suggestedName(extension));
  chooser_->set_modal(true);
  const std::string wanted = extension;
  chooser_->signal_response().connect([this, wanted](int response) {
    if (response != static_cast<int>(Gtk::ResponseType::ACCEPT)) return;
    std::string path = chooser_->get_file()->get_path();
    // A name without a known extension gets the one chosen in the menu, so "notes" becomes
    // "notes.srt".
    if (!CaptionHistoryExport::formatForPath(path)) path += "." + wanted;
    std::vector<CaptionFinal> finals;
    for (size_t i : shown_) finals.push_back(history_.entries()[i]);
    const auto error = CaptionHistoryExport::writeFile(
        finals, history_.originMs().value_or(finals.empty() ? 0 : finals.front().startMs), path);
    status_.set_text(error ? "Not exported: " + *error : "Exported to " + path);
  });
  chooser_->show();
}

}  // namespace quorvel::captions

/*
 * Shows the model rows as a list that each setRows call rebuilds from scratch. Each locale gets a
 * status text and at most one control: a progress bar while installing, Install for a locale not
 * installed (a failed one included), or Use for an installed locale other than the current one.
 * The buttons call back through the install and use functions given at construction.
 */
#include "caption_models_window.h"

#include <cmath>

#include "caption_gtk_support.h"

namespace quorvel::captions {

CaptionModelsWindow::CaptionModelsWindow(std::function<void(const std::string&)> install,
                                         std::function<void(const std::string&)> use)
    : install_(std::move(install)), use_(std::move(use)) {
  set_title("Languages and speech models");
  set_default_size(480, 360);
  // Closing only hides the window, so the same object can be shown again and refilled.
  set_hide_on_close(true);
  list_.set_selection_mode(Gtk::SelectionMode::NONE);
  list_.add_css_class("boxed-list");
  setAccessibleLabel(list_, "Speech models");
  scroller_.set_child(list_);
  scroller_.set_vexpand(true);
  empty_.set_text("The caption helper has not listed any speech models yet.");
  empty_.set_wrap(true);
  empty_.set_margin(12);
  box_.append(empty_);
  box_.append(scroller_);
  set_child(box_);
}

void CaptionModelsWindow::setRows(const std::vector<CaptionModelRow>& rows,
                                  const std::string& current) {
  while (auto* child = list_.get_first_child()) list_.remove(*child);
  // The empty notice shows only when there are no rows; the scroller stays below it either way.
  empty_.set_visible(rows.empty());
  for (const CaptionModelRow& row : rows) {
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    line->set_margin(8);
    auto* name = Gtk::make_managed<Gtk::Label>(row.locale);
    name->set_xalign(0);
    name->set_hexpand(true);
    line->append(*name);
    std::string status;
    // The status goes by precedence: installing, then installed, then a failed install, else not
    // installed; a fraction of 0.426 rounds to "Installing 43%".
    if (row.installing) {
      status = "Installing " + std::to_string(static_cast<int>(std::lround(row.fraction * 100))) + "%";
    } else if (row.installed) {
      status = row.locale == current ? "Installed, in use" : "Installed";
    } else if (row.error) {
      status = "Failed: " + *row.error;
    } else {
      status = "Not installed";
    }
    auto* state = Gtk::make_managed<Gtk::Label>(status);
    state->add_css_class("dim-label");
    state->set_wrap(true);
    state->set_max_width_chars(30);
    line->append(*state);
    if (row.installing) {
      auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
      bar->set_fraction(row.fraction);
      bar->set_valign(Gtk::Align::CENTER);
      setAccessibleLabel(*bar, "Installing " + row.locale);
      line->append(*bar);
    } else if (!row.installed) {
      auto* button = Gtk::make_managed<Gtk::Button>("Install");
      setAccessibleLabel(*button, "Install " + row.locale);
      // The handler keeps its own copy of the locale, because it runs long after this loop and the
      // row it came from.
      button->signal_clicked().connect([this, locale = row.locale] { install_(locale); });
      line->append(*button);
    } else if (row.locale != current) {
      auto* button = Gtk::make_managed<Gtk::Button>("Use");
      setAccessibleLabel(*button, "Caption in " + row.locale);
      button->signal_clicked().connect([this, locale = row.locale] { use_(locale); });
      line->append(*button);
    }
    list_.append(*line);
  }
}

}  // namespace quorvel::captions

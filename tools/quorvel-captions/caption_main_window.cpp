/*
 * The main captions window: a header with start/pause, a source picker, a history button and a
 * settings menu, with notices above the bottom-aligned caption view. The constructor creates the
 * controller with observer callbacks, applies the saved settings to it, builds the widgets, and
 * then runs every on* refresh once to fill them. Controller changes arrive through those callbacks
 * and rebuild the pickers, notices and placeholder. Each user choice goes to the controller, is
 * stored in settings_ and is saved at once. updating_ silences the pickers' handlers while their
 * models are replaced, and the history and models windows are created on first use, then only
 * hidden and shown again.
 */
#include "caption_main_window.h"

#include <algorithm>
#include <cmath>

#include "caption_gtk_support.h"
#include "caption_history_export.h"

namespace quorvel::captions {

namespace {

// tnum gives every digit the same width. Notices are tinted from the current colour so they suit
// both light and dark themes.
constexpr const char* kCss = R"css(
.caption-text { font-feature-settings: "tnum"; }
.notice { border-radius: 6px; padding: 4px 10px; background-color: alpha(currentColor, 0.10);
          font-weight: bold; }
.caption-placeholder { font-size: 150%; opacity: 0.55; }
)css";

Glib::RefPtr<Gtk::StringList> strings(const std::vector<std::string>& items) {
  std::vector<Glib::ustring> u(items.begin(), items.end());
  return Gtk::StringList::create(u);
}

}  // namespace

CaptionMainWindow::CaptionMainWindow(CaptionController::Options options,
                                     CaptionWindowSettings settings, std::string settingsPath)
    : settings_(std::move(settings)), settingsPath_(std::move(settingsPath)) {
  set_title("Quorvel Captions");
  set_icon_name("org.quorvel.Captions");
  set_default_size(settings_.width, -1);
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  // The provider is added for the whole display at application priority, so these classes override
  // the theme wherever they are used.
  Gtk::StyleContext::add_provider_for_display(get_display(), css,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  desktop_.setAppearance(settings_.appearance);

  // The controller may report (a helper that cannot be run) before it is ours: such reports
  // are shown once the window is built, below.
  CaptionController::Observers o;
  o.onCaptions = [this] {
    if (controller_) onCaptions();
  };
  // Unlike the other observers, this one needs no controller check: it only reaches a history
  // window, and that exists only after the history has been opened.
  o.onHistoryAdded = [this](size_t index) {
    if (historyWindow_) historyWindow_->added(index);
  };
  o.onNotices = [this] {
    if (controller_) onNotices();
  };
  o.onInputs = [this] {
    if (controller_) onInputs();
  };
  o.onModels = [this] {
    if (controller_) onModels();
  };
  o.onCaptioning = [this] {
    if (controller_) onCaptioning();
  };
  controller_ = std::make_unique<CaptionController>(std::move(options), std::move(o));
  // The saved source, locale and terms are applied before the widgets are built, so the first
  // refreshes below already show them.
  controller_->setSource(CaptionSourceChoice::fromKey(settings_.source));
  controller_->setLocale(settings_.locale);
  controller_->setTerms(settings_.terms);

  buildHeader();
  buildMenu();
  buildBody();
  // onModels and onNotices each call onCaptioning again, because the start button's state and the
  // placeholder depend on the hello and on the notices.
  onInputs();
  onModels();
  onCaptioning();
  onCaptions();
  onNotices();

  // Keep-above is reapplied each time the window is mapped, since it acts on the mapped window.
  signal_map().connect([this] {
    if (settings_.keepAbove) CaptionDesktop::setKeepAbove(*this, true);
  });
  // Connected before the default handler. It records the width, saves, hides both child windows
  // and quits the application. Returning false lets the close go ahead.
  signal_close_request().connect(
      [this] {
        settings_.width = get_width();
        save();
        if (historyWindow_) historyWindow_->hide();
        if (modelsWindow_) modelsWindow_->hide();
        if (auto app = get_application()) app->quit();
        return false;
      },
      false);
}

// Disconnects a pending terms timeout so it cannot run on a destroyed window.
CaptionMainWindow::~CaptionMainWindow() { termsPending_.disconnect(); }

void CaptionMainWindow::buildHeader() {
  start_.signal_clicked().connect([this] {
    // The choice follows the controller's state, not the icon. onCaptioning updates the icon when
    // the state actually changes.
    if (controller_->captioning()) pauseCaptions();
    else startCaptions();
  });
  header_.pack_start(start_);

  setAccessibleLabel(source_, "Source");
  source_.set_tooltip_text("What to caption");
  source_.property_selected().signal_changed().connect([this] {
    // A selection past the options, such as the invalid position when nothing is selected, is
    // ignored.
    if (updating_) return;
    const auto i = source_.get_selected();
    if (i < sourceOptions_.size()) chooseSource(sourceOptions_[i].choice);
  });
  header_.set_title_widget(source_);
  // The list is read again when the user opens it (and every few seconds anyway).
  auto click = Gtk::GestureClick::create();
  // The capture phase runs the refresh before the drop-down takes the press and opens its list.
  click->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  click->signal_pressed().connect([this](int, double, double) { controller_->refreshInputs(); });
  source_.add_controller(click);

  menu_.set_icon_name("open-menu-symbolic");
  menu_.set_tooltip_text("Language, terms, text and window");
  setAccessibleLabel(menu_, "Settings");
  menu_.set_popover(popover_);
  header_.pack_end(menu_);

  history_.set_icon_name("document-open-recent-symbolic");
  history_.set_tooltip_text("History (Ctrl+H)");
  setAccessibleLabel(history_, "History");
  history_.signal_clicked().connect([this] { showHistory(false); });
  header_.pack_end(history_);
  set_titlebar(header_);
}

void CaptionMainWindow::buildMenu() {
  menuGrid_.set_row_spacing(8);
  menuGrid_.set_column_spacing(12);
  menuGrid_.set_margin(8);
  int row = 0;
  // The label goes in column 0 and the widget in column 1. row is captured by reference, so each
  // call adds the next row.
  const auto addRow = [&](const char* title, Gtk::Widget& widget) {
    auto* label = Gtk::make_managed<Gtk::Label>(title);
    label->set_xalign(0);
    menuGrid_.attach(*label, 0, row);
    menuGrid_.attach(widget, 1, row);
    ++row;
  };

  setAccessibleLabel(language_, "Language");
  language_.property_selected().signal_changed().connect([this] {
    if (updating_) return;
    const auto i = language_.get_selected();
    if (i < languages_.size()) chooseLocale(languages_[i]);
  });
  addRow("Language", language_);

  terms_.set_placeholder_text("Names and words to expect, separated by commas");
  terms_.set_width_chars(32);
  terms_.set_text(joinTerms(settings_.terms));
  setAccessibleLabel(terms_, "Terms");
  // Terms take effect a moment after typing stops, or at once on Enter.
  terms_.signal_changed().connect([this] {
    // Each keystroke cancels the last timer and starts a new 500 ms one, so typing "Ana, Bo"
    // applies the terms once, after typing stops.
    termsPending_.disconnect();
    termsPending_ = Glib::signal_timeout().connect(
        [this] {
          setTerms(terms_.get_text());
          // Returning false makes the timeout fire only once.
          return false;
        },
        500);
  });
  terms_.signal_activate().connect([this] {
    termsPending_.disconnect();
    setTerms(terms_.get_text());
  });
  addRow("Terms", terms_);

  // Starts at 100 per cent, with steps of 10. The saved scale then sets the value, so a scale of
  // 1.25 shows 125.
  size_.set_adjustment(Gtk::Adjustment::create(100, 50, 400, 10, 50));
  size_.set_value(std::lround(settings_.scale * 100));
  size_.set_tooltip_text("Text size in per cent of the desktop's caption size (Ctrl+plus, Ctrl+minus)");
  setAccessibleLabel(size_, "Text size");
  size_.signal_value_changed().connect([this] {
    // The per cent value becomes the scale the view uses: 150 gives 1.5.
    settings_.scale = size_.get_value() / 100.0;
    view_.setScale(settings_.scale);
    save();
  });
  addRow("Text size (%)", size_);

  lines_.set_model(strings({"2 lines", "3 lines"}));
  // Only 2 or 3 lines are offered, so any saved value up to 2 picks 2 lines and any larger one
  // picks 3.
  lines_.set_selected(settings_.lines <= 2 ? 0 : 1);
  setAccessibleLabel(lines_, "Lines");
  lines_.property_selected().signal_changed().connect([this] {
    settings_.lines = lines_.get_selected() == 0 ? 2 : 3;
    view_.setLines(settings_.lines);
    // A height of -1 lets the window take the view's new natural height, shrinking or growing with
    // the line count.
    set_default_size(get_width(), -1);
    queue_resize();
    save();
  });
  addRow("Lines", lines_);

  appearance_.set_model(strings({"Follow the desktop", "Light", "Dark"}));
  // The list position is the enum value, so the order of these three entries must match
  // CaptionAppearance.
  appearance_.set_selected(static_cast<guint>(settings_.appearance));
  setAccessibleLabel(appearance_, "Appearance");
  appearance_.property_selected().signal_changed().connect([this] {
    settings_.appearance = static_cast<CaptionAppearance>(appearance_.get_selected());
    desktop_.setAppearance(settings_.appearance);
    // The view redraws because the speaker colours are chosen against the theme's text colour.
    view_.queue_draw();
    save();
  });
  addRow("Appearance", appearance_);

  keepAbove_.set_halign(Gtk::Align::START);
  keepAbove_.set_active(settings_.keepAbove);
  setAccessibleLabel(keepAbove_, "Stay on top");
  keepAbove_.property_active().signal_changed().connect([this] {
    settings_.keepAbove = keepAbove_.get_active();
    CaptionDesktop::setKeepAbove(*this, settings_.keepAbove);
    save();
  });
  addRow("Stay on top", keepAbove_);
  keepAboveHint_.set_text(CaptionDesktop::keepAboveHint());
  keepAboveHint_.set_wrap(true);
  keepAboveHint_.set_max_width_chars(40);
  keepAboveHint_.set_xalign(0);
  keepAboveHint_.add_css_class("dim-label");
  // The hint spans both columns and appears only when the desktop cannot keep the window on top.
  menuGrid_.attach(keepAboveHint_, 0, row++, 2, 1);
  // Checked at realize, when the window has a display to ask. The switch is disabled and the hint
  // shown when keep-above is not possible.
  signal_realize().connect([this] {
    const bool can = CaptionDesktop::canKeepAbove(*this);
    keepAbove_.set_sensitive(can);
    keepAboveHint_.set_visible(!can);
  });

  models_.set_label("Languages and speech models…");
  models_.signal_clicked().connect([this] {
    // The menu closes first so the models window is not opened beneath the open popover.
    popover_.popdown();
    showModels();
  });
  menuGrid_.attach(models_, 0, row++, 2, 1);
  popover_.set_child(menuGrid_);
}

void CaptionMainWindow::buildBody() {
  notices_.set_margin_start(12);
  notices_.set_margin_end(12);
  notices_.set_margin_top(8);
  setAccessibleLabel(notices_, "Notices");
  body_.append(notices_);
  view_.setScale(settings_.scale);
  view_.setLines(settings_.lines);
  overlay_.set_child(view_);
  setAccessibleLabel(overlay_, "Captions");
  placeholder_.add_css_class("caption-placeholder");
  placeholder_.set_halign(Gtk::Align::CENTER);
  placeholder_.set_valign(Gtk::Align::CENTER);
  placeholder_.set_can_target(false);
  overlay_.add_overlay(placeholder_);
  body_.append(overlay_);
  set_child(body_);
}

void CaptionMainWindow::onCaptions() {
  const auto& t = controller_->transcript();
  auto turns = t.turns();
  // The placeholder covers the view only while there are no turns.
  placeholder_.set_visible(turns.empty());
  view_.setTurns(std::move(turns), t.hasSeveralSpeakers());
}

void CaptionMainWindow::onNotices() {
  while (auto* child = notices_.get_first_child()) notices_.remove(*child);
  bool gaveUp = false;
  for (const CaptionNotice& n : controller_->notices()) {
    auto* label = Gtk::make_managed<Gtk::Label>(n.speaker.empty() ? n.text : n.speaker + ": " + n.text);
    label->add_css_class("notice");
    label->set_xalign(0);
    label->set_wrap(true);
    notices_.append(*label);
    // However many helper-gave-up notices there are, a single "Try again" button is added.
    gaveUp |= n.kind == CaptionNoticeKind::helperGaveUp;
  }
  if (gaveUp) {
    auto* retry = Gtk::make_managed<Gtk::Button>("Try again");
    retry->set_halign(Gtk::Align::START);
    retry->signal_clicked().connect([this] { controller_->retry(); });
    notices_.append(*retry);
  }
  notices_.set_visible(notices_.get_first_child() != nullptr);
  // The placeholder's text depends on whether any notices are showing.
  onCaptioning();
}

void CaptionMainWindow::onInputs() {
  sourceOptions_ = sourceOptions(controller_->inputs());
  const CaptionSourceChoice current = controller_->source();
  auto found = std::find_if(sourceOptions_.begin(), sourceOptions_.end(),
                            [&](const CaptionSourceOption& o) { return o.choice == current; });
  if (found == sourceOptions_.end()) {
    // The choice is not one the picker offers (an input not there now, or a call with another
    // microphone than the default): it stays chosen, and is described.
    sourceOptions_.push_back({current, describe(current, controller_->inputs())});
    // The appended option is the last one, so found points at it.
    found = sourceOptions_.end() - 1;
  }
  std::vector<std::string> labels;
  for (const auto& o : sourceOptions_) labels.push_back(o.label);
  // updating_ keeps set_model and set_selected from reaching chooseSource and saving a choice the
  // user did not make.
  updating_ = true;
  source_.set_model(strings(labels));
  source_.set_selected(static_cast<guint>(found - sourceOptions_.begin()));
  updating_ = false;
}

void CaptionMainWindow::onModels() {
  languages_ = controller_->models().installedLocales();
  // The current locale is appended when it is not installed, so the picker can always show it and
  // the find below always succeeds.
  if (std::find(languages_.begin(), languages_.end(), controller_->locale()) == languages_.end())
    languages_.push_back(controller_->locale());
  updating_ = true;
  language_.set_model(strings(languages_));
  language_.set_selected(static_cast<guint>(
      std::find(languages_.begin(), languages_.end(), controller_->locale()) - languages_.begin()));
  updating_ = false;
  // An open models window is refreshed as well, so its rows and current locale stay in step.
  if (modelsWindow_) modelsWindow_->setRows(controller_->models().rows(), controller_->locale());
  onCaptioning();  // the helper's hello says whether captions can run at all
}

void CaptionMainWindow::onCaptioning() {
  const bool on = controller_->captioning();
  start_.set_icon_name(on ? "media-playback-pause-symbolic" : "media-playback-start-symbolic");
  start_.set_tooltip_text(on ? "Pause captions" : "Start captions");
  setAccessibleLabel(start_, on ? "Pause captions" : "Start captions");
  const auto& hello = controller_->hello();
  // Before any hello arrives, captions are not treated as unavailable.
  const bool unavailable = hello && !hello->supported;  // a notice says so
  const size_t running = controller_->runningSessions();
  const size_t wanted = controller_->wantedSessions();
  // Listening needs every wanted session running: a call that wants 2 sessions with 1 running
  // still shows "Starting…".
  const bool listening = on && running > 0 && running >= wanted;
  // While something keeps captions from running, the notices say what; "Starting…" would not.
  const bool held = !controller_->notices().empty();
  // When captions are unavailable or a notice is shown, the placeholder is left empty so it does
  // not contradict the notice.
  placeholder_.set_text(!on                  ? "Paused"
                        : listening          ? "Listening…"
                        : unavailable || held ? ""
                                              : "Starting…");
  // Screen readers (and tests) read the state from the captions' description.
  std::string state = !on          ? "Paused"
                      : unavailable ? "Captions are not available"
                      : listening   ? "Listening"
                                    : "Starting";
  // For example "Listening to 2 sources". A single source leaves the state as "Listening".
  if (listening && running > 1) state += " to " + std::to_string(running) + " sources";
  setAccessibleDescription(view_, state);
}

void CaptionMainWindow::startCaptions() { controller_->startCaptions(); }
void CaptionMainWindow::pauseCaptions() { controller_->stopCaptions(); }

void CaptionMainWindow::chooseSource(const CaptionSourceChoice& choice) {
  // The controller gets the choice first. onInputs then rebuilds the picker so it shows the
  // choice, or describes it when it is not among the options.
  controller_->setSource(choice);
  settings_.source = choice.key();
  save();
  onInputs();
}

void CaptionMainWindow::chooseLocale(const std::string& locale) {
  controller_->setLocale(locale);
  settings_.locale = locale;
  save();
  onModels();
}

void CaptionMainWindow::setTerms(const std::string& text) {
  // The parsed terms are what is stored and sent. The raw text stays in the entry.
  settings_.terms = parseTerms(text);
  controller_->setTerms(settings_.terms);
  // The text is set only when it differs: setting it would fire the changed signal and start
  // another 500 ms timer.
  if (terms_.get_text().raw() != text) terms_.set_text(text);
  save();
}

void CaptionMainWindow::showHistory(bool search) {
  if (!historyWindow_) {
    // Clearing clears the controller's history and then has the window show the emptied list.
    historyWindow_ = std::make_unique<CaptionHistoryWindow>(controller_->history(), [this] {
      controller_->clearHistory();
      historyWindow_->reload();
    });
    historyWindow_->set_transient_for(*this);
  }
  // present raises and focuses an existing window as well as a new one.
  historyWindow_->present();
  if (search) historyWindow_->focusSearch();
}

void CaptionMainWindow::showModels() {
  if (!modelsWindow_) {
    modelsWindow_ = std::make_unique<CaptionModelsWindow>(
        [this](const std::string& locale) { controller_->installLocale(locale); },
        [this](const std::string& locale) { chooseLocale(locale); });
    modelsWindow_->set_transient_for(*this);
  }
  // The rows are refreshed on every show, since installs may have finished while the window was
  // hidden.
  modelsWindow_->setRows(controller_->models().rows(), controller_->locale());
  modelsWindow_->present();
}

std::optional<std::string> CaptionMainWindow::exportHistory(const std::string& path) {
  const auto& h = controller_->history();
  const auto& entries = h.entries();
  // The time origin is the history's own origin, or else the first entry's start, or 0 for an
  // empty history. The result is whatever writeFile returns.
  return CaptionHistoryExport::writeFile(
      entries, h.originMs().value_or(entries.empty() ? 0 : entries.front().startMs), path);
}

void CaptionMainWindow::zoom(int step) {
  // Step 0 resets to 100 per cent, and each other step moves 10 percentage points. set_value
  // triggers the value-changed handler, which applies the scale and saves it.
  const double value = step == 0 ? 100 : size_.get_value() + step * 10;
  size_.set_value(value);
}

void CaptionMainWindow::save() {
  // With an empty settings path, nothing is saved.
  if (!settingsPath_.empty()) settings_.save(settingsPath_);
}

}  // namespace quorvel::captions

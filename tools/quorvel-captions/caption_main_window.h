// The caption window: the captions in large type (the last lines, newest at the bottom), short
// notices above them, and in its header the start/pause button, the source picker (inputs, system
// audio, a call), the history and a menu with the language, contextual terms, text size, number
// of lines, light or dark, staying on top and the speech models. It owns the captioning
// (CaptionController) and remembers its settings.
//
// Threads: GTK's main thread.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "caption_controller.h"
#include "caption_desktop.h"
#include "caption_history_window.h"
#include "caption_lines_view.h"
#include "caption_models_window.h"
#include "caption_window_settings.h"

namespace quorvel::captions {

class CaptionMainWindow : public Gtk::ApplicationWindow {
 public:
  CaptionMainWindow(CaptionController::Options options, CaptionWindowSettings settings,
                    std::string settingsPath);
  ~CaptionMainWindow() override;

  CaptionController& controller() { return *controller_; }
  void startCaptions();
  void pauseCaptions();
  void chooseSource(const CaptionSourceChoice& choice);
  void chooseLocale(const std::string& locale);
  void setTerms(const std::string& text);
  void showHistory(bool search);
  void showModels();
  // Writes the history (the format from the name's extension); the reason when it was not.
  std::optional<std::string> exportHistory(const std::string& path);
  // Text size: -1 smaller, +1 larger, 0 back to the desktop's.
  void zoom(int step);

 private:
  void buildHeader();
  void buildMenu();
  void buildBody();
  void onCaptions();
  void onNotices();
  void onInputs();
  void onModels();
  void onCaptioning();
  void save();

  CaptionWindowSettings settings_;
  std::string settingsPath_;
  CaptionDesktop desktop_;
  std::unique_ptr<CaptionController> controller_;
  bool updating_ = false;  // a picker is being refilled: its change is not the user's

  Gtk::HeaderBar header_;
  Gtk::Button start_;
  Gtk::DropDown source_;
  std::vector<CaptionSourceOption> sourceOptions_;
  Gtk::Button history_;
  Gtk::MenuButton menu_;
  Gtk::Popover popover_;
  Gtk::Grid menuGrid_;
  Gtk::DropDown language_;
  std::vector<std::string> languages_;
  Gtk::Entry terms_;
  sigc::connection termsPending_;
  Gtk::SpinButton size_;
  Gtk::DropDown lines_;
  Gtk::DropDown appearance_;
  Gtk::Switch keepAbove_;
  Gtk::Label keepAboveHint_;
  Gtk::Button models_;

  Gtk::Box body_{Gtk::Orientation::VERTICAL};
  Gtk::Box notices_{Gtk::Orientation::VERTICAL, 4};
  Gtk::Overlay overlay_;
  CaptionLinesView view_;
  Gtk::Label placeholder_;

  std::unique_ptr<CaptionHistoryWindow> historyWindow_;
  std::unique_ptr<CaptionModelsWindow> modelsWindow_;
};

}  // namespace quorvel::captions

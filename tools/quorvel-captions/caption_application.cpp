/*
 * Builds the GTK application that owns a single caption window and routes command lines and
 * application actions to it. on_startup registers the actions and their shortcuts, and each action
 * does nothing while there is no window. on_command_line runs for the first start and for each
 * later start handed to the running instance. The first call makes the window, and every call
 * applies its options to the window in a fixed order. findHelper picks the helper program that the
 * window's controller runs.
 */
#include "caption_application.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace quorvel::captions {

namespace {

template <typename T>
std::optional<T> option(const Glib::RefPtr<Glib::VariantDict>& options, const char* name) {
  // The value starts default-constructed. Nothing is returned when there is no dictionary or the
  // name is not in it.
  T value{};
  if (options && options->lookup_value(name, value)) return value;
  return std::nullopt;
}

bool flag(const Glib::RefPtr<Glib::VariantDict>& options, const char* name) {
  return option<bool>(options, name).value_or(false);
}

}  // namespace

std::string findHelper(const std::string& given) {
  if (!given.empty()) return given;
  // A set but empty variable is passed over.
  if (const char* env = std::getenv("QUORVEL_CAPTION_HELPER"); env && *env) return env;
  std::error_code ec;
  // /proc/self/exe names this program. When it cannot be read, or neither candidate exists, the
  // bare helper name is returned last.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "quorvel-caption-helper";
    if (std::filesystem::exists(beside, ec)) return beside.string();
    // The configured relative path is joined to this program's directory and normalised, so its
    // ".." parts are resolved.
    const auto installed = (self.parent_path() / QUORVEL_HELPER_FROM_BINDIR).lexically_normal();
    if (std::filesystem::exists(installed, ec)) return installed.string();
  }
  return "quorvel-caption-helper";
}

Glib::RefPtr<CaptionApplication> CaptionApplication::create() {
  return Glib::make_refptr_for_instance<CaptionApplication>(new CaptionApplication());
}

CaptionApplication::CaptionApplication()
    : Gtk::Application(kId, Gio::Application::Flags::HANDLES_COMMAND_LINE) {
  Glib::set_application_name("Quorvel Captions");
  using T = Gio::Application::OptionType;
  add_main_option_entry(T::FILENAME, "helper", '\0', "The caption helper program to run", "PATH");
  add_main_option_entry(T::STRING, "source", '\0',
                        "What to caption: default, system, call, input:ID, system:ID or call:ID",
                        "SOURCE");
  add_main_option_entry(T::STRING, "locale", '\0', "The language to caption, such as en-US", "LOCALE");
  add_main_option_entry(T::STRING, "terms", '\0', "Names and words to expect, separated by commas",
                        "TERMS");
  add_main_option_entry(T::FILENAME, "export", '\0',
                        "Export the running window's history (.txt, .srt or .vtt)", "FILE");
  add_main_option_entry(T::BOOL, "start", '\0', "Start captioning");
  add_main_option_entry(T::BOOL, "pause", '\0', "Do not caption until asked (or pause captioning)");
  add_main_option_entry(T::BOOL, "history", '\0', "Show the history");
  add_main_option_entry(T::BOOL, "models", '\0', "Show the languages and speech models");
  add_main_option_entry(T::BOOL, "verbose", '\0', "Copy the helper's log lines to standard error");
  add_main_option_entry(T::BOOL, "version", '\0', "Print the version and exit");
}

void CaptionApplication::on_startup() {
  Gtk::Application::on_startup();
  // Each action checks for the window, since an action can come in before any command line has
  // made one.
  add_action("start", [this] {
    if (window_) window_->startCaptions();
  });
  add_action("pause", [this] {
    if (window_) window_->pauseCaptions();
  });
  add_action("history", [this] {
    if (window_) window_->showHistory(false);
  });
  add_action("search", [this] {
    if (window_) window_->showHistory(true);
  });
  add_action("zoom-in", [this] {
    if (window_) window_->zoom(1);
  });
  add_action("zoom-out", [this] {
    if (window_) window_->zoom(-1);
  });
  add_action("zoom-reset", [this] {
    if (window_) window_->zoom(0);
  });
  add_action("quit", [this] {
    if (window_) window_->close();
  });
  add_action_with_parameter("export", Glib::VARIANT_TYPE_STRING,
                            [this](const Glib::VariantBase& value) {
                              if (!window_) return;
                              const auto path =
                                  Glib::VariantBase::cast_dynamic<Glib::Variant<Glib::ustring>>(value).get();
                              if (auto error = window_->exportHistory(path))
                                std::fprintf(stderr, "quorvel-captions: %s\n", error->c_str());
                            });
  set_accel_for_action("app.zoom-in", "<Control>plus");
  // zoom-in answers to Control with plus, with equal, or with the keypad's plus.
  set_accels_for_action("app.zoom-in", {"<Control>plus", "<Control>equal", "<Control>KP_Add"});
  set_accels_for_action("app.zoom-out", {"<Control>minus", "<Control>KP_Subtract"});
  set_accel_for_action("app.zoom-reset", "<Control>0");
  set_accel_for_action("app.history", "<Control>h");
  set_accel_for_action("app.search", "<Control>f");
  set_accel_for_action("app.quit", "<Control>q");
}

void CaptionApplication::makeWindow(const Glib::RefPtr<Glib::VariantDict>& options) {
  CaptionController::Options o;
  // An empty --helper value makes findHelper look in its other places.
  o.helperArgv = {findHelper(option<std::string>(options, "helper").value_or(""))};
  o.echoHelperLog = flag(options, "verbose");
  // The same path is given to the window along with the loaded settings.
  const std::string settingsPath = CaptionWindowSettings::defaultPath();
  window_ = std::make_unique<CaptionMainWindow>(std::move(o), CaptionWindowSettings::load(settingsPath),
                                                settingsPath);
  add_window(*window_);
}

int CaptionApplication::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command) {
  const auto options = command->get_options_dict();
  // Decided before makeWindow, so that only the launch that made the window counts as the first.
  const bool first = !window_;
  if (first) makeWindow(options);
  if (auto source = option<Glib::ustring>(options, "source"))
    window_->chooseSource(CaptionSourceChoice::fromKey(*source));
  if (auto locale = option<Glib::ustring>(options, "locale")) window_->chooseLocale(*locale);
  if (auto terms = option<Glib::ustring>(options, "terms")) window_->setTerms(*terms);
  // --pause wins over --start. The first launch starts captioning unless --pause is given.
  if (flag(options, "pause")) window_->pauseCaptions();
  else if (first || flag(options, "start")) window_->startCaptions();
  if (flag(options, "history")) window_->showHistory(false);
  if (flag(options, "models")) window_->showModels();
  int status = 0;
  bool steered = first;
  if (auto path = option<std::string>(options, "export")) {
    // The path is resolved against the working directory of the launch that gave it, not the
    // running instance's.
    const std::string file = command->create_file_for_arg(*path)->get_path();
    if (auto error = window_->exportHistory(file)) {
      command->printerr("quorvel-captions: " + *error + "\n");
      status = 1;
    } else {
      // The count reported is the number of history entries.
      command->print("exported " + std::to_string(window_->controller().history().entries().size()) +
                     " lines to " + file + "\n");
    }
    steered = true;
  }
  // Any steering option counts, even one whose value changed nothing.
  for (const char* name : {"source", "locale", "terms", "pause", "start", "history", "models"})
    steered |= options->contains(name);
  // Started again with nothing to do: bring the window forward.
  if (first || !steered) window_->present();
  return status;
}

}  // namespace quorvel::captions

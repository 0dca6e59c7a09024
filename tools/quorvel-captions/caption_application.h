// The application: one caption window per user session. A second start of the program hands
// its command line to the running one, so `quorvel-captions --export talk.srt` exports the
// running window's history, and `--history`, `--start`, `--pause` and `--source` steer it. The
// same operations are application actions on D-Bus (app.export, app.start, ...).
//
// Threads: GTK's main thread.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "caption_main_window.h"

namespace quorvel::captions {

class CaptionApplication : public Gtk::Application {
 public:
  static constexpr const char* kId = "org.quorvel.Captions";
  static Glib::RefPtr<CaptionApplication> create();

 protected:
  CaptionApplication();
  void on_startup() override;
  int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command) override;

 private:
  void makeWindow(const Glib::RefPtr<Glib::VariantDict>& options);

  std::unique_ptr<CaptionMainWindow> window_;
};

// The helper program: --helper, else $QUORVEL_CAPTION_HELPER, else beside this program (a build
// tree), else where the package installs it relative to this program.
std::string findHelper(const std::string& given);

}  // namespace quorvel::captions

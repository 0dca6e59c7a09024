/*
 * Runs the model commands (list, install, remove) against CaptionModels and returns the tool's
 * exit code. Results go to standard output; complaints and progress go to standard error. Each
 * call catches engine errors, and failed() maps them to exitUnsupported or exitFailed. install()
 * first looks the name up in the list, so an unknown name exits with exitBadArguments before any
 * download starts, and an already installed model returns at once.
 */
#include "caption_model_commands.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "caption_cli_options.h"
#include "caption_engine/api/caption_models.h"

namespace quorvel::tools::CaptionModelCommands {

namespace {

constexpr const char* kProgram = "quorvel-caption";

void complain(const std::string& message) { std::cerr << kProgram << ": " << message << "\n"; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) out += (out.empty() ? "" : ",") + i;
  // An empty list prints "-", so a tab-separated column is never blank.
  return out.empty() ? "-" : out;
}

int failed(const CaptionEngineError& e) {
  complain(e.message());
  return e.code() == CaptionEngineErrorCode::unsupported ? exitUnsupported : exitFailed;
}

// The progress of one installation: a bar redrawn in place on a terminal, otherwise a line at
// each further tenth.
class ProgressView {
 public:
  explicit ProgressView(std::string name) : name_(std::move(name)), terminal_(isatty(2) == 1) {}
  void show(const CaptionModelProgress& p) {
    if (terminal_) {
      constexpr int kWidth = 30;
      // The bar has 30 cells; a fraction of 0.5 draws 15 '#' and 15 '.'.
      const int filled = static_cast<int>(p.fraction * kWidth);
      char line[256];
      // \r returns to the start of the line and ESC[2K clears it, so each call redraws the same
      // line.
      std::snprintf(line, sizeof line, "\r\033[2K%s [%s%s] %3.0f%% %s / %s", name_.c_str(),
                    std::string(static_cast<size_t>(filled), '#').c_str(),
                    std::string(static_cast<size_t>(kWidth - filled), '.').c_str(),
                    p.fraction * 100.0, size(p.bytes).c_str(),
                    p.expected ? size(p.expected).c_str() : "?");
      std::cerr << line << std::flush;
      drawn_ = true;
      return;
    }
    // Off a terminal a line is printed only when a new tenth is reached: fractions 0.05, 0.12 and
    // 0.19 print 0% and then 10%, once each.
    const int tenth = static_cast<int>(p.fraction * 10.0);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    std::cerr << kProgram << ": installing " << name_ << ": " << tenth * 10 << "%\n" << std::flush;
  }
  ~ProgressView() {
    // Ends a drawn bar with a line feed so that later output starts on its own line.
    if (drawn_) std::cerr << "\n";
  }

 private:
  std::string name_;
  bool terminal_;
  bool drawn_ = false;
  int lastTenth_ = -1;
};

}  // namespace

std::string size(uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1000 (decimal units) up to GB: 1,234,567 bytes becomes "1.2 MB" and 15,000,000
  // becomes "15 MB"; plain bytes never show a decimal.
  while (v >= 1000.0 && unit < 3) {
    v /= 1000.0;
    ++unit;
  }
  char out[32];
  std::snprintf(out, sizeof out, unit == 0 || v >= 10.0 ? "%.0f %s" : "%.1f %s", v, units[unit]);
  return out;
}

int list() {
  std::vector<CaptionModelInfo> models;
  try {
    models = CaptionModels::list();
  } catch (const CaptionEngineError& e) {
    return failed(e);
  }
  for (const CaptionModelInfo& m : models) {
    // One tab-separated row per model: name, languages, download size ("?" when zero), state,
    // kind, the locales it is the default for (or serves), and description.
    std::cout << m.name << "\t" << joined(m.languages) << "\t"
              << (m.downloadBytes ? size(m.downloadBytes) : "?") << "\t"
              << (m.installed ? "installed" : "not installed") << "\t" << m.kind << "\t"
              << (m.defaultFor.empty() ? "for " + joined(m.locales)
                                       : "default for " + joined(m.defaultFor))
              << "\t" << m.description << "\n";
  }
  return exitOk;
}

int install(const std::string& name) {
  bool offered = false;
  try {
    for (const CaptionModelInfo& m : CaptionModels::list()) {
      if (m.name != name) continue;
      offered = true;
      if (m.installed) {
        std::cout << name << " was already installed\n";
        return exitOk;
      }
    }
  } catch (const CaptionEngineError& e) {
    return failed(e);
  }
  if (!offered) {
    complain("no model named " + name + " is offered (--list-models lists them)");
    return exitBadArguments;
  }
  try {
    // The view lives inside the try block, so on an error its destructor ends a drawn bar before
    // the complaint is printed.
    ProgressView view(name);
    CaptionModels::install(name, [&](const CaptionModelProgress& p) { view.show(p); });
  } catch (const CaptionEngineError& e) {
    return failed(e);
  }
  std::cout << name << " installed\n";
  return exitOk;
}

int remove(const std::string& name) {
  try {
    // A false result means nothing was installed under that name; both outcomes exit 0.
    std::cout << name << (CaptionModels::remove(name) ? " removed" : " was not installed") << "\n";
  } catch (const CaptionEngineError& e) {
    return failed(e);
  }
  return exitOk;
}

}  // namespace quorvel::tools::CaptionModelCommands

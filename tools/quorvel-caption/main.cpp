// quorvel-caption: live captions in the terminal, on the embeddable engine interface. main reads
// the command line and answers --help, --version, --list-inputs, --install-locale and the model
// commands itself; captioning is a CaptionRun.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "caption_cli_options.h"
#include "caption_engine/api/caption_engine.h"
#include "caption_messages.h"
#include "caption_model_commands.h"
#include "caption_run.h"

#ifndef QUORVEL_VERSION
#define QUORVEL_VERSION "unknown"
#endif

namespace quorvel::tools {
namespace {

constexpr const char* kProgram = "quorvel-caption";

// Every complaint goes to standard error, prefixed with the program's name.
void complain(const std::string& message) { std::cerr << kProgram << ": " << message << "\n"; }

int listInputs(CaptionEngine& engine) {
  const std::vector<CaptionAudioInput> inputs = engine.listInputs();
  // A running server always offers at least the monitor of some output.
  if (inputs.empty()) {
    complain(CaptionMessages::noSoundServer);
    return exitAudioUnavailable;
  }
  // One line per input: "* " marks the default, then the id, label, kind and optional note
  // separated by tabs.
  for (const CaptionAudioInput& in : inputs) {
    std::cout << (in.isDefault ? "* " : "  ") << in.id << "\t" << in.label << "\t"
              << rawValue(in.kind);
    if (in.note) std::cout << "\t" << *in.note;
    std::cout << "\n";
  }
  return exitOk;
}

int installLocale(CaptionEngine& engine, const CaptionCliOptions& o) {
  // Of the observers, only the one given asset progress events is set; the rest are null.
  engine.setObservers(CaptionEngineObservers(
      nullptr, nullptr, nullptr,
      [](const CaptionAssetProgressEvent& p) {
        // Progress lines come from the engine's threads; one whole line per write.
        char line[160];
        // The line is formatted whole into a buffer before the write. A fraction of 0.42 prints "
        // 42%".
        std::snprintf(line, sizeof line, "%s: installing %s: %3.0f%%%s\n", kProgram, p.id.c_str(),
                      p.fraction * 100.0, p.done ? " (done)" : "");
        std::cerr << line << std::flush;
      },
      nullptr));
  try {
    const bool installed = engine.installLocale(*o.installLocale);
    std::cout << *o.installLocale << (installed ? " installed" : " was already installed") << "\n";
    return exitOk;
  } catch (const CaptionEngineError& e) {
    // The message is chosen from the engine's error code, the asked locale and the engine's
    // supported locales, and the exit status comes from the same code.
    CaptionFailureContext context;
    context.locale = *o.installLocale;
    context.supportedLocales = engine.capabilities().supportedLocales;
    complain(CaptionMessages::installFailure(e.code(), context));
    if (o.verbose) complain("engine: " + e.description());
    return CaptionMessages::exitCode(e.code(), false);
  }
}

int run(int argc, char** argv) {
  // The program's own name is left out of the arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = CaptionCliOptions::parse(args);
  if (auto* error = std::get_if<CaptionCliOptions::Error>(&parsed)) {
    complain(error->message);
    std::cerr << "Try '" << kProgram << " --help'.\n";
    return exitBadArguments;
  }
  const auto& o = std::get<CaptionCliOptions>(parsed);
  if (o.help) {
    std::cout << CaptionCliOptions::usage();
    return exitOk;
  }
  if (o.version) {
    std::cout << kProgram << " " << QUORVEL_VERSION << "\n";
    return exitOk;
  }

  // --model: a private model store for this run whose locale is the given model directory
  // (linked, not copied), so the engine runs it as that locale's installed neural model.
  std::optional<std::filesystem::path> privateStore;
  // Its destructor removes the temporary store when run returns by any path, so the store lasts
  // through the captioning run at the end and is gone after it.
  struct RemoveStore {
    std::optional<std::filesystem::path>& dir;
    ~RemoveStore() {
      std::error_code ec;
      if (dir) std::filesystem::remove_all(*dir, ec);
    }
  } removeStore{privateStore};
  if (o.modelDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path model = fs::absolute(*o.modelDir, ec);
    // Checked in order: the path exists, it is a directory, and it holds tokens.txt. An error from
    // absolute or from a check skips the first two and ends at the last message.
    if (!ec && !fs::exists(model, ec)) {
      complain("the model directory " + *o.modelDir + " does not exist");
      return exitModelMissing;
    }
    if (!ec && !fs::is_directory(model, ec)) {
      complain(*o.modelDir + " is not a directory; --model names a model's directory");
      return exitModelMissing;
    }
    if (ec || !fs::is_regular_file(model / "tokens.txt", ec)) {
      complain("no streaming model in " + *o.modelDir + " (it needs tokens.txt and .onnx files)");
      return exitModelMissing;
    }
    std::string pattern = (fs::temp_directory_path() / "quorvel-caption-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it is given the string's own buffer.
    if (!mkdtemp(pattern.data())) {
      complain("cannot make a temporary model store");
      return exitFailed;
    }
    privateStore = pattern;
    // The store is laid out as <store>/quorvel/models/<locale>, and each entry of the model
    // directory is linked into it. The first error stops the linking without a complaint.
    const fs::path target = *privateStore / "quorvel" / "models" / o.locale;
    fs::create_directories(target, ec);
    for (fs::directory_iterator it(model, ec), end; !ec && it != end; it.increment(ec))
      fs::create_symlink(it->path(), target / it->path().filename(), ec);
    std::ofstream(target / "model.json")
        << "{\"locale\": \"" << o.locale << "\", \"engine\": \"sherpa\"}\n";
    // Set before any of the commands below run; the 1 overwrites a value already in the
    // environment.
    setenv("XDG_DATA_HOME", privateStore->c_str(), 1);
  }

  // Model commands come first. Installs stop at the first failure, and a run that was given any
  // installs ends after them. Listing inputs and installing a locale come next, and captioning is
  // done only when nothing else was asked.
  if (o.listModels) return CaptionModelCommands::list();
  for (const std::string& name : o.installModels) {
    if (const int status = CaptionModelCommands::install(name); status != exitOk) return status;
  }
  if (!o.installModels.empty()) return exitOk;
  if (o.removeModel) return CaptionModelCommands::remove(*o.removeModel);
  if (o.listInputs) return listInputs(*CaptionEngines::makeDefault());
  if (o.installLocale) return installLocale(*CaptionEngines::makeDefault(), o);
  return CaptionRun(o).run();
}

}  // namespace
}  // namespace quorvel::tools

int main(int argc, char** argv) { return quorvel::tools::run(argc, argv); }

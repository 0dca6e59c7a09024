// quorvel-model-check [--memory-limit BYTES] DIR
//
// Tries the neural model in DIR as a session would run it: checks it, loads it with the
// recognizer, and decodes a second of silence and a second of noise. It holds itself to the
// memory limit (address space) and dumps no core. The engine runs it in a child process before it
// trusts a model (caption_engine/runtime/sherpa/sherpa_model_proof.h), since the recognizer ends
// the process it runs in on some broken models.
//
// Exit status: 0 when the model loaded and decoded; 2 when it was refused or failed, 3 when it
// went past the memory limit, 64 for a wrong command line; the last line on standard error says
// why. Anything else (a signal, the recognizer's own exit) is the recognizer's doing.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "caption_engine/base/pcm_mono.h"
#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"

namespace {

using namespace quorvel;
using namespace quorvel::speech;
namespace Exit = SherpaModelCheckExit;

constexpr int kRate = SherpaAnalyzer::kSampleRate;
constexpr size_t kChunk = kRate / 10;  // 100 ms, as a session feeds it

[[noreturn]] void endWith(int status, const std::string& message) {
  // One line (the engine shows the last line), in one write straight to the descriptor.
  std::string line;
  for (char c : message) {
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (!space) {
      line.push_back(c);
    } else if (!line.empty() && line.back() != ' ') {
      line.push_back(' ');
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line.push_back('\n');
  [[maybe_unused]] ssize_t written = ::write(2, line.data(), line.size());
  ::_exit(status);
}

// Allocates nothing: it runs when an allocation failed.
[[noreturn]] void outOfMemory() {
  static const char kMessage[] = "the model ran out of memory\n";
  [[maybe_unused]] ssize_t written = ::write(2, kMessage, sizeof kMessage - 1);
  ::_exit(Exit::outOfMemory);
}

bool soundsLikeMemory(const std::string& what) {
  return what.find("bad_alloc") != std::string::npos ||
         what.find("bad allocation") != std::string::npos ||
         what.find("allocate") != std::string::npos;
}

// An exception nobody caught (thrown on a thread of the recognizer's, for instance).
[[noreturn]] void uncaught() {
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (soundsLikeMemory(what)) endWith(Exit::outOfMemory, "the model ran out of memory: " + what);
    endWith(Exit::refused, "the recognizer failed on the model: " + what);
  } catch (...) {
  }
  endWith(Exit::refused, "the recognizer failed on the model");
}

// A second of silence, then a second of white noise at about -16 dBFS (the same every run).
std::vector<float> testAudio() {
  std::vector<float> samples(kRate, 0.0f);
  std::mt19937 random(17);
  std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
  for (int i = 0; i < kRate; ++i) samples.push_back(noise(random));
  return samples;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  uint64_t memoryLimit = 0;
  if (args.size() == 3 && args[0] == "--memory-limit") {
    char* end = nullptr;
    memoryLimit = std::strtoull(args[1].c_str(), &end, 10);
    if (!end || *end || memoryLimit == 0) endWith(Exit::usage, "bad --memory-limit");
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    endWith(Exit::usage, "usage: quorvel-model-check [--memory-limit BYTES] DIR");
  }

  rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (memoryLimit && sherpaModelCheckLimitsMemory()) {
    rlimit limit{memoryLimit, memoryLimit};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) endWith(Exit::refused, "cannot limit the memory");
  }
  std::set_new_handler(outOfMemory);
  std::set_terminate(uncaught);

  auto inspected = inspectSherpaModel(args[0]);
  if (auto* problem = std::get_if<SherpaModelProblem>(&inspected)) {
    endWith(Exit::refused, problem->message);
  }
  std::string error;
  const SherpaLibrary* library = SherpaLibrary::get(&error);
  if (!library) endWith(Exit::refused, error);
  const SherpaModel model = std::get<SherpaModel>(std::move(inspected));
  const std::string description = model.describe();
  try {
    TranscriberOptions options;
    options.volatileResults = true;
    SherpaAnalyzer analyzer(*library, model, "und", options);
    analyzer.setContext({"quorvel"});  // hotwords, where the model takes them
    analyzer.start();
    for (const PcmBuffer& b : monoFloatBuffers(testAudio(), kRate, kChunk)) analyzer.analyze(b);
    analyzer.finish();
  } catch (const std::bad_alloc&) {
    outOfMemory();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    if (soundsLikeMemory(what)) endWith(Exit::outOfMemory, "the model ran out of memory: " + what);
    // The analyzer's own errors say what failed; anything else came from inside the recognizer.
    const bool ours = dynamic_cast<const SpeechServiceError*>(&e) != nullptr;
    endWith(Exit::refused, ours ? what : "the recognizer failed on the model: " + what);
  }
  std::cout << "proven: " << description << " in " << args[0] << std::endl;
  // Straight out: the verdict is given, and the recognizer's runtime has been known to fail in
  // its own teardown at exit, which would read as a failure of the model.
  ::_exit(Exit::proven);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

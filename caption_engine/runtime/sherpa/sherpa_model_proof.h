// Proving a neural model before it is trusted: a short-lived child process (quorvel-model-check,
// installed beside the helper) loads the model with the recognizer and decodes a second of
// silence and a second of noise, within a time limit and a memory limit. A crash, an abort, an
// exit, a hang or runaway memory there refuses the model with a message naming what happened,
// and the calling process goes on. Static checks (sherpa_model.h) cannot see everything: a
// tampered weight or an operator the runtime lacks shows only when the model runs.
//
// Verdicts are cached (sherpa_proof_cache.h), so a proven model costs a few stat calls on the next
// start; a verdict that came from the time limit is not cached, since a busy machine may be to
// blame.
//
// Threads: any thread; each call runs its own child and blocks until it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "caption_engine/runtime/sherpa/sherpa_model.h"

namespace quorvel::speech {

inline constexpr const char* kSherpaModelCheckProgram = "quorvel-model-check";

// How quorvel-model-check ends: 0 when the model loaded and decoded; otherwise its last line on
// standard error says why (a signal or another status means the recognizer ended it).
namespace SherpaModelCheckExit {
inline constexpr int proven = 0;
inline constexpr int refused = 2;      // the checks or the recognizer refused it, or it failed
inline constexpr int outOfMemory = 3;  // it went past the memory limit
inline constexpr int usage = 64;
}  // namespace SherpaModelCheckExit

// Whether the check program can hold itself to a memory limit: not in builds with the address
// or thread sanitizer, which reserve terabytes of address space up front.
bool sherpaModelCheckLimitsMemory();

struct SherpaProofOptions {
  // The check program; empty: sherpaModelCheckProgram().
  std::filesystem::path program;
  // Where verdicts are kept; nothing: SherpaProofCache::defaultDirectory().
  std::optional<std::filesystem::path> cacheDirectory;
  std::chrono::milliseconds timeLimit{kDefaultTimeLimit};
  // 0: kBaseMemoryBytes and four times the size of the model's files.
  uint64_t memoryLimitBytes = 0;

  static constexpr std::chrono::milliseconds kDefaultTimeLimit{20'000};
  static constexpr uint64_t kBaseMemoryBytes = uint64_t{1} << 30;
};

struct SherpaProofVerdict {
  bool proven = false;
  std::string problem;     // why it was refused
  bool fromCache = false;  // no child was run
};

// Proves the model in a child process, unless its files have a verdict already.
SherpaProofVerdict proveSherpaModel(const SherpaModel& model,
                                    const SherpaProofOptions& options = {});

// Where quorvel-model-check is: beside the program or library this code is in (the build tree's
// bin directory, or libexec/quorvel of an installed tree), or nothing.
std::optional<std::filesystem::path> sherpaModelCheckProgram();
// The places it is looked for, in order, from the directories of the library or program the
// engine is in.
std::vector<std::filesystem::path> sherpaModelCheckCandidates(
    const std::vector<std::filesystem::path>& bases);

}  // namespace quorvel::speech

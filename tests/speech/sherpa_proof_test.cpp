// Proving neural models in a child process (the real quorvel-model-check and the real
// recognizer) before they are trusted: a good model is proven once and known again by its files
// or its contents; models that pass every static check but crash, exit, fail, hang or run out of
// memory when they run are refused with what happened, and this process goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <variant>

#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"
#include "sherpa_test_support.h"
#include "speech_test_support.h"

namespace quorvel::speech {
namespace {

using namespace quorvel::speech::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path hostileModels() { return QUORVEL_SHERPA_HOSTILE_MODELS; }

// Sanitizer builds cannot limit the child's memory, and report a crash their own way.
bool sanitized() { return !sherpaModelCheckLimitsMemory(); }

class SherpaProofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORVEL_REQUIRE_SHERPA();
    if (!fs::exists(hostileModels() / "index.tsv")) GTEST_SKIP() << "no hostile models";
    options_.cacheDirectory = cache_.path();
  }

  static SherpaModel inspected(const fs::path& dir) {
    auto m = inspectSherpaModel(dir);
    EXPECT_TRUE(std::holds_alternative<SherpaModel>(m))
        << dir << ": " << std::get<SherpaModelProblem>(m).message;
    return std::get<SherpaModel>(m);
  }
  static fs::path copyOf(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from)) fs::copy(e.path(), to / e.path().filename());
    return to;
  }

  TempDir cache_;
  TempDir work_;
  SherpaProofOptions options_;
};

TEST_F(SherpaProofTest, TheCheckProgramIsFoundInTheBuildTreeAndWhereTheHelperIsInstalled) {
  EXPECT_EQ(sherpaModelCheckProgram(),
            fs::path(QUORVEL_BINARY_DIR "/bin/quorvel-model-check").lexically_normal());
  // From an installed helper, captioner or library (the package installs under /usr).
  const fs::path installed = "/opt/q/libexec/quorvel/quorvel-model-check";
  for (const char* base : {"/opt/q/libexec/quorvel", "/opt/q/bin", "/opt/q/lib"}) {
    const auto candidates = sherpaModelCheckCandidates({base});
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), installed), candidates.end()) << base;
  }
}

TEST_F(SherpaProofTest, AGoodModelIsProvenOnceAndKnownAgainByItsFilesOrItsContents) {
  const fs::path a = copyOf(fabricatedModels() / "ctc", work_.path() / "a");
  SherpaProofVerdict first = proveSherpaModel(inspected(a), options_);
  EXPECT_TRUE(first.proven) << first.problem;
  EXPECT_FALSE(first.fromCache);
  SherpaProofVerdict again = proveSherpaModel(inspected(a), options_);
  EXPECT_TRUE(again.proven);
  EXPECT_TRUE(again.fromCache);

  // A copy elsewhere (as an installation makes) is known by its contents.
  const fs::path b = copyOf(a, work_.path() / "b");
  SherpaProofVerdict copy = proveSherpaModel(inspected(b), options_);
  EXPECT_TRUE(copy.proven);
  EXPECT_TRUE(copy.fromCache);

  // A changed file is proven again: here into a model that fails when it runs.
  fs::copy_file(hostileModels() / "tampered-reshape-constant" / "model.onnx", b / "model.onnx",
                fs::copy_options::overwrite_existing);
  SherpaProofVerdict changed = proveSherpaModel(inspected(b), options_);
  EXPECT_FALSE(changed.proven);
  EXPECT_FALSE(changed.fromCache);
  EXPECT_NE(changed.problem.find("the recognizer failed on the model"), std::string::npos)
      << changed.problem;
  EXPECT_TRUE(proveSherpaModel(inspected(a), options_).proven);
}

// Regression: each of these passes every static check and once ended the process that loaded it
// (a segmentation fault, the recognizer's exit(-1)), or failed in the first chunk. Each is refused
// with what happened, and the refusal is kept like a proof.
TEST_F(SherpaProofTest, ModelsThatEndTheProcessAreRefusedWithWhatHappened) {
  struct Case {
    const char* dir;
    const char* says;  // a pattern; without sanitizers, which report crashes their own way
  } cases[] = {
      // Reading past the joiner's scores is undefined: it ends in a segmentation fault, or now
      // and then in the allocator's abort on a heap it finds corrupted. Either is told as it was.
      {"joiner-scores-too-few",
       "the recognizer (crashed \\(segmentation fault\\)|aborted) when it tried the model in a "
       "separate process"},
      {"broken-bpe-vocab",
       "the recognizer ended its process with exit status 255 when it tried the model \\(it said: "
       "Each line in vocab should contain two items"},
      {"tampered-encoder-constant",
       "the recognizer failed on the model: Got invalid dimensions for input: h"},
      {"tampered-reshape-constant", "while running Reshape node"},
  };
  // A sanitizer's report of a crash takes its time on a busy machine; a time-limit verdict would
  // not be kept.
  options_.timeLimit = std::chrono::seconds(90);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    SherpaProofVerdict v = proveSherpaModel(inspected(hostileModels() / c.dir), options_);
    EXPECT_FALSE(v.proven);
    EXPECT_FALSE(v.fromCache);
    if (!sanitized()) {
      EXPECT_TRUE(std::regex_search(v.problem, std::regex(c.says))) << v.problem;
    }
    SherpaProofVerdict kept = proveSherpaModel(inspected(hostileModels() / c.dir), options_);
    EXPECT_FALSE(kept.proven);
    EXPECT_TRUE(kept.fromCache);
    EXPECT_EQ(kept.problem, v.problem);
  }
}

// Regression: a 2.5 GiB tensor on every chunk took gigabytes of the process running it.
TEST_F(SherpaProofTest, RunawayMemoryIsRefusedAtTheLimit) {
  if (sanitized()) GTEST_SKIP() << "sanitizers reserve terabytes of address space up front";
  options_.memoryLimitBytes = 512ull << 20;
  SherpaProofVerdict v =
      proveSherpaModel(inspected(hostileModels() / "memory-runs-away"), options_);
  EXPECT_FALSE(v.proven);
  EXPECT_NE(v.problem.find("the model took more than 512 MB of memory when it was tried in a "
                           "separate process"),
            std::string::npos)
      << v.problem;
}

// Regression: a model whose first chunk never finishes left the session stuck. The time limit
// ends the child; that verdict is not kept, since a busy machine may be to blame.
TEST_F(SherpaProofTest, AModelThatHangsIsRefusedAtTheTimeLimitAndTriedAgainNextTime) {
  options_.timeLimit = 3s;
  const SherpaModel model = inspected(hostileModels() / "hangs-when-run");
  const auto start = std::chrono::steady_clock::now();
  SherpaProofVerdict v = proveSherpaModel(model, options_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(v.proven);
  EXPECT_NE(v.problem.find("did not load the model and decode two seconds of audio within 3 s"),
            std::string::npos)
      << v.problem;
  options_.timeLimit = 1s;
  EXPECT_FALSE(proveSherpaModel(model, options_).fromCache);
}

TEST_F(SherpaProofTest, WithoutTheCheckProgramNothingIsTrusted) {
  options_.program = work_.path() / "no-such-program";
  SherpaProofVerdict v = proveSherpaModel(inspected(fabricatedModels() / "ctc"), options_);
  EXPECT_FALSE(v.proven);
  EXPECT_NE(v.problem.find("the model cannot be tried before it is used"), std::string::npos)
      << v.problem;
}

}  // namespace
}  // namespace quorvel::speech

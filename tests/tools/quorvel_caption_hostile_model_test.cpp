// quorvel-caption --model DIR on models that once ended it: each is refused as a start failure
// (exit status 1) naming what happened, and the captioner ends in its own way, not by a signal.
#include <gtest/gtest.h>

#include <filesystem>

#include "tool_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHostile = QUORVEL_BINARY_DIR "/sherpa-hostile-models";
const std::string kTool = QUORVEL_BINARY_DIR "/bin/quorvel-caption";
const std::string kRecording =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav";

TEST(QuorvelCaptionHostileModel, ModelsThatEndedTheCaptionerAreRefusedWithWhatHappened) {
#ifndef QUORVEL_TEST_HAS_RECOGNIZER
  GTEST_SKIP() << "no recognizer in this build";
#endif
  if (!fs::exists(kHostile / "index.tsv")) GTEST_SKIP() << "no hostile models";
  if (!fs::exists(kRecording)) GTEST_SKIP() << "no test recording";
  const fs::path cache =
      fs::temp_directory_path() / ("quorvel-hostile-cache-" + std::to_string(getpid()));
  ToolProcess::Options options;
  options.env.push_back("XDG_CACHE_HOME=" + cache.string());
  struct Case {
    const char* dir;
    const char* says;  // the engine's own text, shown with --verbose
  } cases[] = {
      {"negative-metadata-value", "has decode_chunk_len \"-1\""},  // once exit status 255
      {"encoder-output-removed", "and 2 outputs"},                 // once SIGSEGV
      {"joiner-scores-too-few", "when it tried the model"},        // SIGSEGV, now in a child
      {"broken-bpe-vocab", "when it tried the model"},             // the recognizer's exit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ToolRun r = runTool(
        kTool, {"--unpaced", "--verbose", "--model", (kHostile / c.dir).string(), kRecording}, 60s,
        options);
    if (r.status == 1 && r.err.find("libsherpa-onnx-c-api.so") != std::string::npos)
      GTEST_SKIP() << "the sherpa-onnx library is not installed";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the speech recognizer could not start"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  std::error_code ec;
  fs::remove_all(cache, ec);
}

}  // namespace
}  // namespace quorvel::testing

// quorvel-caption --model DIR: captions with a neural model directory directly, without the
// model store, on a fabricated model and a synthetic signal it answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/models/model_test_server.h"
#include "tool_process.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Models made for the tests in the build directory; each test skips itself when they are absent.
const fs::path kModels = QUORVEL_BINARY_DIR "/sherpa-test-models";
const std::string kTool = QUORVEL_BINARY_DIR "/bin/quorvel-caption";

// A 16 kHz WAV of 0.5 s silence, 0.3 s at 440 Hz ("hello"), 0.2 s silence, 0.3 s at 4 kHz
// ("world") and 0.6 s silence.
fs::path writeTones(const fs::path& path) {
  // Sample counts are rate × seconds: 8000 silent, 4800 at 440 Hz, 3200 silent, 4800 at 4 kHz and
  // 9600 silent, 30400 in all. The tones peak at 16384, half of full scale.
  std::vector<int16_t> pcm;
  for (auto [hz, s] :
       std::vector<std::pair<int, double>>{{0, 0.5}, {440, 0.3}, {0, 0.2}, {4000, 0.3}, {0, 0.6}}) {
    for (int i = 0; i < static_cast<int>(s * 16000); ++i)
      pcm.push_back(hz ? static_cast<int16_t>(16384 * std::sin(2 * M_PI * hz * i / 16000.0)) : 0);
  }
  std::ofstream out(path, std::ios::binary);
  // Writes the first n bytes of v as they lie in memory; WAV expects its fields with the low byte
  // first.
  auto put = [&](uint32_t v, int n) { out.write(reinterpret_cast<const char*>(&v), n); };
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size counts everything after this field: 4 bytes for "WAVE", 8 + 16 for the fmt chunk
  // and 8 for the data header (36), plus the samples.
  put(36 + bytes, 4);
  out.write("WAVEfmt ", 8);
  // The fmt chunk is 16 bytes: PCM (1), one channel, 16000 Hz, 32000 bytes per second (16000 × 2),
  // 2-byte frames and 16-bit samples.
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
  out.write("data", 4);
  put(bytes, 4);
  out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
  return path;
}

TEST(QuorvelCaptionModel, CaptionsWithAModelDirectoryAndLeavesNothingBehind) {
#ifndef QUORVEL_TEST_HAS_RECOGNIZER
  GTEST_SKIP() << "no recognizer in this build";
#endif
  if (!fs::exists(kModels / "transducer")) GTEST_SKIP() << "no fabricated models";
  // The process id keeps the paths of concurrent test runs apart.
  const fs::path dir =
      fs::temp_directory_path() / ("quorvel-model-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = writeTones(dir / "tones.wav");
  ToolRun r = runTool(kTool,
                      {"--unpaced", "--model", (kModels / "transducer").string(), "--srt",
                       (dir / "out.srt").string(), wav.string()},
                      60s);
  // Status 1 with the library's file name in the error means the recognizer library could not be
  // loaded here, so the test is skipped rather than failed.
  if (r.status == 1 && r.err.find("libsherpa-onnx-c-api.so") != std::string::npos)
    GTEST_SKIP() << "the sherpa-onnx library is not installed";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");
  std::ifstream srt(dir / "out.srt");
  std::string text((std::istreambuf_iterator<char>(srt)), std::istreambuf_iterator<char>());
  // The single cue runs from 520 to 1040 ms, inside the span from the first tone's start (500 ms)
  // to the second's end (1300 ms).
  EXPECT_EQ(text, "1\n00:00:00,520 --> 00:00:01,040\nHello world\n\n");

  // A directory without a model is the locale's model missing.
  r = runTool(kTool, {"--model", dir.string(), wav.string()}, 30s);
  // Status 5 is the usage text's "the locale's speech model is missing".
  EXPECT_EQ(r.status, 5) << r.err;
  // The error_code overload keeps a failed cleanup from throwing out of the test.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The offered models by name, as a user meets them: listed, installed from the network with its
// progress, then serving a nearby tag of its locale, and removed again.
TEST(QuorvelCaptionModel, OfferedModelsAreListedInstalledUsedAndRemovedByName) {
#ifndef QUORVEL_TEST_HAS_RECOGNIZER
  GTEST_SKIP() << "no recognizer in this build";
#endif
  const fs::path fabricated = QUORVEL_BINARY_DIR "/catalog-test-models";
  if (!fs::exists(fabricated / "zipformer2")) GTEST_SKIP() << "no fabricated catalog models";
  const fs::path dir =
      fs::temp_directory_path() / ("quorvel-offered-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  models::testing::ModelTestServer server(fabricated, dir / "requests.log");
  const std::string name = "fabricated-zipformer2-fr";
  const std::string catalog = models::testing::writeCatalog(
      dir / "offered.json", {models::testing::offeredModel(server, fabricated, "zipformer2", name,
                                                           "streaming-transducer", "fr-FR")});
  // Points the catalog at the local server's file and puts the data and cache directories under
  // dir, so installed models go there.
  ToolProcess::Options env;
  env.env = {"QUORVEL_CATALOG=" + catalog,
             "XDG_DATA_HOME=" + (dir / "data").string(),
             "XDG_CACHE_HOME=" + (dir / "cache").string()};
  auto tool = [&](std::vector<std::string> args) { return runTool(kTool, args, 60s, env); };

  ToolRun r = tool({"--list-models"});
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind(prefix, 0) == 0 tests that the listing starts with the name, a tab, "fr" and a tab.
  EXPECT_EQ(r.out.rfind(name + "\tfr\t", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\tnot installed\tstreaming-transducer\tdefault for fr-FR\t"),
            std::string::npos)
      << r.out;
  // Without it, French is not there yet.
  const fs::path wav = writeTones(dir / "tones.wav");
  // fr-CA is used on purpose: it differs from the model's fr-FR, so success after installing shows
  // a nearby tag being served.
  EXPECT_EQ(tool({"--unpaced", "--locale", "fr-CA", wav.string()}).status, 5);

  r = tool({"--install-model", name});
  // Status 6 is "captions are not available in this build".
  if (r.status == 6) GTEST_SKIP() << r.err;  // no sherpa-onnx library here
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, name + " installed\n");
  EXPECT_NE(r.err.find("installing " + name + ": 100%"), std::string::npos) << r.err;
  EXPECT_NE(tool({"--list-models"}).out.find("\tinstalled\t"), std::string::npos);
  EXPECT_EQ(tool({"--install-model", name}).out, name + " was already installed\n");

  r = tool({"--unpaced", "--locale", "fr-CA", wav.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Hello world\n");

  r = tool({"--remove-model", name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, name + " removed\n");
  EXPECT_NE(tool({"--list-models"}).out.find("\tnot installed\t"), std::string::npos);
  // Status 2 is bad arguments: an unknown name is refused as one.
  EXPECT_EQ(tool({"--install-model", "no-such-model"}).status, 2);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace quorvel::testing

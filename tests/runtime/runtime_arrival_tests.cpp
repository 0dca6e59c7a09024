// Metering at arrival: a buffer's level, level readings, silence and status follow the audio as
// the producer delivers it, whatever the recognizer does; a file played at real-time pace keeps
// its pace; capture is never held up. The recognizer here is stuck at a gate, the slowest
// recognizer there is.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/runtime/runtime_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

// Regression: levels were measured when the session thread took a buffer off the queue, right
// before recognition, so a slow recognizer left the level at -120 (and the silence watchdog
// judging silence) for as long as it was behind.
TEST_F(RuntimeTest, LevelsFollowTheAudioAsItArrivesWhileTheRecognizerIsStuck) {
  auto stuck = std::make_shared<Gate>();
  FakeAnalyzerScript script;
  script.analyzeGate = stuck;
  service->setAnalyzerScript(script);
  startRunning(request("s1"));
  auto analyzer = service->lastAnalyzer();

  // Capture is never held up: every delivery returns at once, recognizer or not.
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(producer()->push(constantBuffer(kMono16kFloat, 320, 0.5)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(analyzer->buffers().empty());

  EXPECT_EQ(runtime->buffersFed(), 20);
  ASSERT_TRUE(runtime->status().levelDb.has_value());
  EXPECT_NEAR(*runtime->status().levelDb, -6.02, 0.01);
  advance(1000);
  ASSERT_TRUE(tick());
  EXPECT_EQ(rec->matching("level "), (std::vector<std::string>{"level s1 -6.02"}));
  EXPECT_EQ(runtime->status().lastSpeechAtMs, kT0 + 1000) << "speech judged as it was heard";
  EXPECT_GT(rec->uiLevels(), 0u) << "level readings as the audio arrives";
  stuck->open();
}

// A file played at real-time pace reaches its end in real time even when the recognizer takes
// nothing at all (a four-buffer queue used to hold it back to the recognizer's pace).
TEST_F(RuntimeTest, APacedFileKeepsItsPaceWhateverTheRecognizerDoes) {
  support::TempDir dir;
  support::WavAudio wav{16000, 1, std::vector<int16_t>(16000 * 2, 1000)};  // 2 s
  ASSERT_TRUE(support::writeWav(dir.file("two.wav"), wav));
  auto stuck = std::make_shared<Gate>();
  FakeAnalyzerScript script;
  script.analyzeGate = stuck;
  service->setAnalyzerScript(script);
  auto r = request("s1");
  r.source = CaptionAudioSource::file(dir.file("two.wav"), true);
  const auto began = std::chrono::steady_clock::now();
  startRunning(r);
  ASSERT_TRUE(rec->awaitLine("log [captions] file source reached EOF after 2.0s of audio"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_EQ(runtime->buffersFed(), 20) << "every chunk was measured as it came";
  stuck->open();
  ASSERT_TRUE(stop("s1").isOk());
}

// Regression: nothing bounded an utterance of a recognizer that never hears a pause (continuous
// read speech, or speech over music): one final came after minutes, or never. Here the recognizer
// hears a word in every buffer and never ends an utterance by itself; the session ends one at its
// first low point from 12 s, so a final comes at least every 15 s of speech.
TEST_F(RuntimeTest, SpeechThatNeverPausesYieldsAFinalAtLeastEveryFifteenSeconds) {
  FakeAnalyzerScript script;
  script.neverPauses = true;
  service->setAnalyzerScript(script);
  startRunning(request("s1"));
  // 40 s of speech in 100 ms buffers: syllables at -20 dBFS, every third buffer at -26.
  for (int i = 1; i <= 400; ++i) {
    feed(constantBuffer(kAnalyzerFormat, 1600, i % 3 == 0 ? 0.05 : 0.1));
  }
  ASSERT_TRUE(stop("s1").isOk());
  std::vector<std::string> finals;
  for (const std::string& line : rec->matching("segment s1 ")) {
    if (line.find(" final ") == std::string::npos) continue;
    finals.push_back(line.substr(line.find(" final ") + 7, line.find(" [") - line.find(" final ") - 7));
  }
  EXPECT_EQ(finals, (std::vector<std::string>{"0-12000", "12000-24000", "24000-36000",
                                              "36000-40000"}));
}

}  // namespace
}  // namespace quorvel::testing

// Keeping up, or saying so: with a recognizer slower than the audio, the backlog stays bounded,
// what is past it is skipped at a quiet point and told, captions resume from the present, and the
// levels follow the audio throughout; a stop keeps what was heard without waiting for the rest.
// The recognizer here takes twice real time.
#include <chrono>
#include <cstdio>

#include "tests/runtime/runtime_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

struct Range {
  int64_t from = 0;
  int64_t to = 0;
};

// The time range of a recorded segment or skip line ("... 1200-3400 ..." after `prefix`).
Range rangeOf(const std::string& line, size_t after) {
  Range r;
  std::sscanf(line.c_str() + after, "%ld-%ld", &r.from, &r.to);
  return r;
}

// Speech-like audio: three loud 100 ms stretches, then a quieter one, over and over.
support::WavAudio syllables(int64_t ms) {
  support::WavAudio wav{16000, 1, {}};
  for (int64_t t = 0; t < ms; t += 100) {
    const int16_t amplitude = (t / 100) % 4 == 3 ? 800 : 6000;
    for (int i = 0; i < 1600; ++i) wav.samples.push_back(i % 2 ? amplitude : -amplitude);
  }
  return wav;
}

// Regression: a session followed the recognizer instead of the clock; a paced 20 s file's end came
// 37 s late on a slow machine and captions lagged ever further. Now the file keeps its pace, the
// backlog is cut at a quiet buffer, the skip is logged and told with its stretch of the timeline,
// and the captions after it are placed after it.
TEST_F(RuntimeTest, ARecognizerTwiceAsSlowAsTheAudioSkipsAtQuietPointsAndResumesFromThePresent) {
  runtime = make(true, 10000ms, 600ms);
  support::TempDir dir;
  ASSERT_TRUE(support::writeWav(dir.file("talk.wav"), syllables(4000)));
  FakeAnalyzerScript script;
  script.neverPauses = true;
  script.slowness = 2.0;
  service->setAnalyzerScript(script);
  auto r = request("s1");
  r.source = CaptionAudioSource::file(dir.file("talk.wav"), true);
  const auto began = std::chrono::steady_clock::now();
  startRunning(r);
  ASSERT_TRUE(rec->awaitLine("log [captions] file source reached EOF after 4.0s of audio"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "the file kept its pace";
  EXPECT_EQ(runtime->buffersFed(), 40) << "every buffer was measured as it came";
  ASSERT_TRUE(rec->awaitCount("ended s1 ", 1, 30s));

  const auto skips = rec->matching("skipped s1 ");
  ASSERT_FALSE(skips.empty()) << ::testing::PrintToString(rec->lines());
  EXPECT_EQ(rec->matching("log [captions] recognition fell behind: skipped ").size(), skips.size());
  const auto lines = rec->lines();
  std::vector<Range> skipped;
  for (const std::string& line : lines) {
    if (line.rfind("skipped s1 ", 0) == 0) {
      const Range skip = rangeOf(line, 11);
      EXPECT_LT(skip.from, skip.to) << line;
      if (!skipped.empty()) {
        EXPECT_GE(skip.from, skipped.back().to) << line;
      }
      skipped.push_back(skip);
      continue;
    }
    if (line.rfind("segment s1 ", 0) != 0) continue;
    const size_t at = line.find(line.find(" final ") != std::string::npos ? " final " : " volatile ");
    const Range seg = rangeOf(line, line.find(' ', at + 1) + 1);
    for (const Range& s : skipped) {
      // Captions after a skip resume after it, on the session's own timeline.
      EXPECT_GE(seg.from, s.to) << line << " after the skip " << s.from << "-" << s.to;
    }
  }
  ASSERT_TRUE(stop("s1").isOk());
}

// Regression: a stop waited for the recognizer to work through everything queued, and gave up
// after 10 s without the words the host had been shown as volatile ("finals: 0" after 90 s of
// speech). Now the stop closes the utterance with what was recognised so far, at once, and skips
// the rest, saying how much.
TEST_F(RuntimeTest, AStopKeepsWhatWasHeardWhenRecognitionIsBehind) {
  FakeAnalyzerScript script;
  script.neverPauses = true;
  script.slowness = 2.0;
  service->setAnalyzerScript(script);
  startRunning(request("s1"));
  auto analyzer = service->lastAnalyzer();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(producer()->push(constantBuffer(kAnalyzerFormat, 1600, 0.1)));
  ASSERT_TRUE(analyzer->awaitBuffers(2));
  ASSERT_TRUE(rec->awaitCount("segment s1 ", 1));  // a volatile the host has seen

  const auto before = std::chrono::steady_clock::now();
  const StopOutcome o = stop("s1");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(o.isOk());
  // Working through the 2 s queued would take 4 s; the stop waits for one buffer at most.
  EXPECT_LT(took, 2s);
  EXPECT_EQ(o.value().finals, 1);
  const auto segments = rec->matching("segment s1 ");
  ASSERT_FALSE(segments.empty());
  const std::string last = segments.back();
  EXPECT_NE(last.find(" final 0-"), std::string::npos) << last;
  EXPECT_NE(last.find("[w1 w2"), std::string::npos) << last;
  EXPECT_LT(rec->indexOf(last), rec->indexOf("state stopped s1 reason=- level=-"));
  const auto skipped = rec->matching("log [captions] session s1 stopped recognising with ");
  ASSERT_EQ(skipped.size(), 1u) << ::testing::PrintToString(rec->lines());
  EXPECT_NE(skipped[0].find("s of audio not yet recognised; it was skipped"), std::string::npos);
  EXPECT_LT(analyzer->buffers().size(), 20u);
}

}  // namespace
}  // namespace quorvel::testing

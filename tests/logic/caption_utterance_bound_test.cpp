// The bound on utterances: a pause ends one once speech has gone on for a few seconds, a low point
// ends it from 12 s, and 15 s ends it whatever is heard.
#include "caption_engine/logic/caption_utterance_bound.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {
namespace {

// Audio as a function of time: the level of the buffer ending at t, and whether words are being
// heard then.
struct Audio {
  std::function<std::optional<double>(int64_t)> level;
  std::function<bool(int64_t)> speech = [](int64_t) { return true; };
};

// Read speech: syllables between -20 and -26 dBFS every 300 ms (a periodic signal, so the
// quietest buffers of one second are as quiet as those of the next), with the given word gaps at
// -40 dBFS.
Audio speech(std::vector<int64_t> gapsAtMs = {}) {
  return Audio{[gapsAtMs](int64_t t) -> std::optional<double> {
    for (int64_t gap : gapsAtMs) {
      if (t > gap && t <= gap + 100) return -40.0;
    }
    return t % 300 == 0 ? -26.0 : -20.0;
  }};
}

// The ends the rule calls for in the first `untilMs` of audio fed in buffers of bufferMs, and
// where the recognizer ends an utterance by itself.
std::vector<int64_t> ends(const Audio& audio, int64_t untilMs, int64_t bufferMs = 100,
                          std::vector<int64_t> recognizerEndsAt = {}) {
  CaptionUtteranceBound bound;
  std::vector<int64_t> out;
  for (int64_t t = bufferMs; t <= untilMs; t += bufferMs) {
    for (int64_t e : recognizerEndsAt) {
      if (e == t) bound.ended(t);
    }
    if (bound.note(t, audio.level(t), audio.speech(t))) out.push_back(t);
  }
  return out;
}

TEST(CaptionUtteranceBoundTest, ATableOfSpeechAndWhereItsUtterancesEnd) {
  struct Case {
    std::string name;
    Audio audio;
    int64_t untilMs;
    int64_t bufferMs;
    std::vector<int64_t> recognizerEndsAt;
    std::vector<int64_t> expected;
  };
  const Audio unmeasurable{[](int64_t) { return std::optional<double>(); }};
  Audio noWords = speech({3000, 7000});
  noWords.speech = [](int64_t) { return false; };
  Audio wordsLater = speech({1000, 5500, 7200});
  wordsLater.speech = [](int64_t t) { return t > 2000; };
  const Case cases[] = {
      {"a pause before five seconds of speech does not end it; the next one does",
       speech({3000, 7000}), 8000, 100, {}, {7100}},
      {"after each end the next needs five seconds of speech again", speech({5000, 6000, 11000}),
       12000, 100, {}, {5100, 11100}},
      {"continuous speech without a pause ends at its first low point from 12 s",
       speech(), 20000, 100, {}, {12000}},
      {"so in 30 s of continuous speech at least every 15 s", speech(), 30000, 100, {},
       {12000, 24000}},
      {"short capture fragments end at the same low point", speech(), 13000, 20, {}, {12000}},
      {"a level that cannot be measured leaves only the 15 s bound", unmeasurable, 31000, 100, {},
       {15000, 30000}},
      {"without words a pause is no end; the low point still bounds it", noWords, 13000, 100, {},
       {12000}},
      {"speech counts from when words are heard", wordsLater, 8000, 100, {}, {7300}},
      {"an utterance the recognizer ended restarts the clocks", speech({5500, 9000}), 10000, 100,
       {4000}, {9100}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ends(c.audio, c.untilMs, c.bufferMs, c.recognizerEndsAt), c.expected) << c.name;
  }
}

// A pause is measured against the speech around it: over loud speech a dip that is still well
// above silence is a pause, over quiet speech only a deeper one.
TEST(CaptionUtteranceBoundTest, APauseIsTwelveDecibelsBelowTheSpeechLevel) {
  struct Case {
    double speechDb;
    double dipDb;
    bool ends;
  };
  // (The speech level has fallen back 0.6 dB by the dip, one 100 ms buffer later.)
  const Case cases[] = {{-20, -33, true}, {-20, -32, false}, {-40, -53, true}, {-40, -52, false}};
  for (const Case& c : cases) {
    CaptionUtteranceBound bound;
    for (int64_t t = 100; t <= 6000; t += 100) ASSERT_FALSE(bound.note(t, c.speechDb, true));
    EXPECT_EQ(bound.note(6100, c.dipDb, true), c.ends) << c.speechDb << " " << c.dipDb;
  }
}

TEST(CaptionUtteranceBoundTest, ALevelThatIsNotANumberIsNoPause) {
  CaptionUtteranceBound bound;
  for (int64_t t = 100; t <= 6000; t += 100) ASSERT_FALSE(bound.note(t, -20.0, true));
  EXPECT_FALSE(bound.note(6100, std::numeric_limits<double>::quiet_NaN(), true));
  EXPECT_FALSE(bound.note(6200, -std::numeric_limits<double>::infinity(), true));
  EXPECT_TRUE(bound.note(6300, -40.0, true));
}

}  // namespace
}  // namespace quorvel

// The captioner's rules for several labelled inputs at once (a call): its options, the time order
// and echo of their finals, the speakers in every output, and what it tells of each input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tools/quorvel-caption/caption_call_merge.h"
#include "tools/quorvel-caption/caption_cli_options.h"
#include "tools/quorvel-caption/caption_cues.h"
#include "tools/quorvel-caption/caption_json_lines.h"
#include "tools/quorvel-caption/caption_source_news.h"
#include "tools/quorvel-caption/caption_subtitles.h"

namespace quorvel::tools {
namespace {

CaptionSegmentEvent final(std::string text, int64_t startMs, int64_t endMs) {
  CaptionSegmentEvent s;
  s.kind = CaptionSegmentEvent::Kind::final;
  s.text = std::move(text);
  s.tStartMs = startMs;
  s.tEndMs = endMs;
  return s;
}

// "input:text" for each final released, "echo:" in front of one left out.
std::vector<std::string> described(const std::vector<CaptionCallMerge::Released>& released) {
  std::vector<std::string> out;
  for (const auto& r : released) {
    out.push_back((r.echo ? "echo:" : "") + std::to_string(r.input) + ":" + r.segment.text);
  }
  return out;
}

TEST(CaptionCallOptions, CallAndLabelledInputs) {
  auto call = CaptionCliOptions::parse({"--call", "--json"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(call));
  EXPECT_TRUE(std::get<CaptionCliOptions>(call).call);
  auto pair = CaptionCliOptions::parse({"--input", "mic=Me", "--input=out.monitor=Team A"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(pair));
  EXPECT_EQ(std::get<CaptionCliOptions>(pair).inputs,
            (std::vector<CaptionInputChoice>{{"mic", "Me"}, {"out.monitor", "Team A"}}));
  auto unlabelled = CaptionCliOptions::parse({"--input", "a", "--input", "b"});
  ASSERT_TRUE(std::holds_alternative<CaptionCliOptions>(unlabelled));
  EXPECT_EQ(std::get<CaptionCliOptions>(unlabelled).inputs.size(), 2u);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--call", "--input", "mic"},
           {"--call", "talk.wav"},
           {"--call", "-"},
           {"--call", "--list-inputs"},
           {"--input", "mic=A", "--input", "out=A"},
           {"--input", "mic", "--input", "mic=B"},
           {"--input", "=A"},
           {"--input", "mic="},
           {"--call=yes"},
       }) {
    auto parsed = CaptionCliOptions::parse(bad);
    EXPECT_TRUE(std::holds_alternative<CaptionCliOptions::Error>(parsed)) << bad[0] << bad[1];
  }
}

TEST(CaptionCallMerge, FinalsComeInTheOrderTheyWereSpokenNotSettled) {
  CaptionCallMerge merge(2);
  // Others is still hearing an utterance that began at 1000 when You settles one from 2000.
  merge.hearing(1, 1000, "a long", 2500);
  merge.final(0, final("short reply", 2000, 2600));
  EXPECT_TRUE(merge.release(3100).empty());  // it may still be preceded
  merge.final(1, final("a long sentence", 1000, 3000));
  EXPECT_EQ(described(merge.release(3500)),
            (std::vector<std::string>{"1:a long sentence", "0:short reply"}));
  EXPECT_FALSE(merge.holding());
}

TEST(CaptionCallMerge, AFinalWaitsForTheOtherInputToBeQuietLongEnoughButNoLongerThanTheLimit) {
  CaptionCallMerge merge(2);
  merge.final(0, final("hello", 1000, 1500));
  // Speech on the other input may have begun up to kOnsetMs before its first words show.
  EXPECT_TRUE(merge.release(1000 + CaptionCallMerge::kOnsetMs - 1).empty());
  EXPECT_EQ(described(merge.release(1000 + CaptionCallMerge::kOnsetMs)),
            (std::vector<std::string>{"0:hello"}));
  // An utterance that goes on and on holds the other input's finals only so long.
  merge.hearing(1, 2000, "and so on", 9000);
  merge.final(0, final("meanwhile", 3000, 3500));
  EXPECT_TRUE(merge.release(3500 + CaptionCallMerge::kMaxHoldMs - 1).empty());
  EXPECT_EQ(described(merge.release(3500 + CaptionCallMerge::kMaxHoldMs)),
            (std::vector<std::string>{"0:meanwhile"}));
  // An input that has ended holds nothing; at the end everything comes out.
  merge.final(0, final("last", 10000, 10500));
  merge.ended(1);
  EXPECT_EQ(described(merge.release(10600)), (std::vector<std::string>{"0:last"}));
  merge.final(0, final("very last", 11000, 11500));
  EXPECT_EQ(described(merge.release(0, true)), (std::vector<std::string>{"0:very last"}));
}

// A recognizer far behind shows its first words seconds after they were said; the input's level,
// read as its audio arrives, tells that someone is speaking there.
TEST(CaptionCallMerge, SoundARecognizerHasNotShownYetHoldsTheOtherInputsLaterFinals) {
  CaptionCallMerge merge(2);
  for (int64_t t = 100; t <= 7000; t += 40) merge.level(0, t % 1000 < 900 ? -20.0 : -90.0, t);
  merge.final(1, final("said in the middle", 2200, 4800));
  EXPECT_TRUE(merge.release(7000).empty());
  merge.final(0, final("a long sentence from the start", 150, 6900));
  EXPECT_EQ(described(merge.release(7100)),
            (std::vector<std::string>{"0:a long sentence from the start", "1:said in the middle"}));

  // Sound that never becomes words (a cough) holds a later final a little after it ends only.
  const int64_t coughEnd = 13520;
  for (int64_t t = 12000; t <= coughEnd; t += 40) merge.level(0, -20.0, t);
  merge.level(0, -90.0, coughEnd + 40);
  merge.final(1, final("after the cough", 12500, 14000));
  EXPECT_TRUE(merge.release(coughEnd + CaptionCallMerge::kSettleMs - 1).empty());
  EXPECT_EQ(described(merge.release(coughEnd + CaptionCallMerge::kSettleMs)),
            (std::vector<std::string>{"1:after the cough"}));
}

TEST(CaptionCallMerge, OneInputAloneIsNeverHeld) {
  CaptionCallMerge merge(1);
  merge.final(0, final("a file read faster than real time", 50000, 52000));
  EXPECT_EQ(merge.release(10).size(), 1u);
}

// The machine's speakers played Others' words into the microphone: You heard them too.
TEST(CaptionCallMerge, TheNearSidesEchoOfTheFarSideIsLeftOut) {
  CaptionCallMerge merge(2);
  merge.setEchoSides(0, 1);
  // The echo settles first; it waits until the far side has settled the same time.
  merge.final(0, final("the family of dashwood", 1050, 3100));
  merge.hearing(1, 1000, "the family of", 2500);
  EXPECT_TRUE(merge.release(4500).empty());
  merge.final(1, final("the family of dashwood", 1000, 3000));
  merge.final(0, final("yes I agree", 5000, 6000));  // the user's own words
  EXPECT_EQ(described(merge.release(7500)),
            (std::vector<std::string>{"1:the family of dashwood", "echo:0:the family of dashwood",
                                      "0:yes I agree"}));
  // Released at the limit while the far side still speaks: compared with what it heard so far.
  merge.hearing(1, 8000, "had long been settled in sussex", 14000);
  merge.final(0, final("had long been settled", 8100, 10000));
  EXPECT_EQ(described(merge.release(10000 + CaptionCallMerge::kMaxHoldMs)),
            (std::vector<std::string>{"echo:0:had long been settled"}));
}

// The far side's recognizer is far behind: the echo's last word settles alone on the near side
// long before the far side's final comes; it waits for it and is left out.
TEST(CaptionCallMerge, AnEchoWaitsForAFarSideBehindAsLongAsFinalsAreHeld) {
  CaptionCallMerge merge(2);
  merge.setEchoSides(0, 1);
  for (int64_t t = 500; t <= 5600; t += 40) {
    merge.level(1, -20.0, t);
    merge.level(0, -30.0, t + 100);
  }
  merge.final(0, final("to the oldest", 600, 4800));
  merge.final(0, final("those", 4800, 5100));
  EXPECT_TRUE(merge.release(5600 + CaptionCallMerge::kSettleMs + 500).empty());
  merge.final(1, final("is to the oldest those", 500, 5090));
  EXPECT_EQ(described(merge.release(5100 + CaptionCallMerge::kMaxHoldMs - 1)),
            (std::vector<std::string>{"1:is to the oldest those", "echo:0:to the oldest",
                                      "echo:0:those"}));
}

TEST(CaptionCallSpeakers, LeadEveryCueInEachFormatAndTheJsonLines) {
  CaptionCueSplitter splitter(CaptionCueLimits{20, 7000});
  const std::vector<CaptionCue> cues = splitter.split(
      "the family of dashwood had long been settled", 1000, 5000,
      {{"the", 1000, 1200},
       {"family", 1200, 1600},
       {"of", 1600, 1700},
       {"dashwood", 1700, 2300},
       {"had", 2500, 2700},
       {"long", 2700, 3000},
       {"been", 3000, 3300},
       {"settled", 3300, 5000}},
      "Others");
  ASSERT_EQ(cues.size(), 2u);
  for (const CaptionCue& cue : cues) {
    EXPECT_EQ(cue.speaker, "Others");
    // "Others: " counts in the first line's 20 characters.
    EXPECT_LE(CaptionCueSplitter::leader(cue.speaker).size() + cue.lines.front().size(), 20u);
  }
  const std::vector<CaptionCue> two{{1000, 2000, {"hello", "there"}, "You"},
                                    {1500, 2500, {"a <b>"}, "Others"}};
  EXPECT_EQ(CaptionSubtitles::srt(two),
            "1\n00:00:01,000 --> 00:00:02,000\nYou: hello\nthere\n\n"
            "2\n00:00:01,500 --> 00:00:02,500\nOthers: a <b>\n\n");
  EXPECT_EQ(CaptionSubtitles::vtt(two),
            "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v You>hello\nthere\n\n"
            "00:00:01.500 --> 00:00:02.500\n<v Others>a &lt;b&gt;\n\n");
  EXPECT_EQ(CaptionJsonLines::final(final("hi", 10, 20), "You"),
            R"({"speaker":"You","text":"hi","startMs":10,"endMs":20})");
  // Cues of different speakers may be on screen together; a speaker's own never overlap.
  CaptionCueSplitter shared;
  shared.split("mine", 1000, 3000, {{"mine", 1000, 3000}}, "You");
  EXPECT_EQ(shared.split("theirs", 2000, 4000, {{"theirs", 2000, 4000}}, "Others").front().tStartMs,
            2000);
  EXPECT_EQ(shared.split("more", 2500, 4000, {{"more", 2500, 4000}}, "You").front().tStartMs, 3000);
}

TEST(CaptionSourceNews, EachReasonIsToldApart) {
  CaptionFailureContext context;
  context.source = CaptionFailureContext::Source::input;
  context.input = "ci_mic";
  context.inputLabel = "CI-Mic";
  CaptionSourceNews news(context);
  const auto told = [&](CaptionState state, std::optional<std::string> reason) {
    return news.state(CaptionStateEvent{"s1", state, std::move(reason), std::nullopt});
  };
  using M = CaptionSourceNews::Message;
  EXPECT_EQ(told(CaptionState::running, std::nullopt), std::nullopt);
  EXPECT_EQ(told(CaptionState::noAudio, "input_lost"),
            (M{"input lost: CI-Mic is gone; captions go on when it is back", false}));
  EXPECT_EQ(told(CaptionState::running, "audio_resumed"), (M{"back: CI-Mic", false}));
  EXPECT_EQ(told(CaptionState::noAudio, "media_reset"),
            (M{"sound server gone; captions go on when it is back", true}));
  EXPECT_EQ(told(CaptionState::running, "audio_resumed"),
            (M{"back: the sound server is running again", true}));
  news.log("[captions] capture moved to audio input USB Mic");
  EXPECT_EQ(told(CaptionState::running, "input_fallback"),
            (M{"fell back to USB Mic (CI-Mic is gone)", false}));
  news.log("[captions] capture moved back to audio input CI-Mic");
  EXPECT_EQ(told(CaptionState::running, "input_restored"), (M{"back on CI-Mic", false}));
  const auto silence = told(CaptionState::noAudio, "no speech above -50 dBFS for 45s");
  ASSERT_TRUE(silence);
  EXPECT_NE(silence->text.find("no speech heard"), std::string::npos) << silence->text;
  EXPECT_EQ(told(CaptionState::running, "speech resumed"), std::nullopt);
  EXPECT_EQ(CaptionMessages::behind(2400), "recognition is behind: skipped 2 s");
  EXPECT_EQ(CaptionMessages::behind(120), "recognition is behind: skipped 1 s");
}

}  // namespace
}  // namespace quorvel::tools

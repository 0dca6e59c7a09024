// What the caption view shows: words being heard replaced in place, settled by their final, and
// the finals of a call's two speakers in the order they were spoken.
#include <gtest/gtest.h>

#include "tools/quorvel-captions/caption_transcript.h"

namespace quorvel::captions {
namespace {

using Turn = CaptionTranscript::Turn;
using Span = CaptionTranscript::Span;

// Builds a segment of the given session in en-US with no word times; the third argument marks it
// final, and start and end are that session's audio times, not wall-clock times.
CaptionSegmentNotice seg(const std::string& session, int64_t seq, bool isFinal, int64_t start,
                         int64_t end, const std::string& text) {
  return {session, seq, isFinal, start, end, text, "en-US", {}};
}

TEST(CaptionTranscript, HeardWordsAreReplacedInPlaceAndSettleIntoTheFinal) {
  CaptionTranscript t;
  // The session started at wall-clock 10000 ms, the amount added to its audio times when a final
  // settles.
  t.sessionStarted("", "s1", 10000);
  EXPECT_EQ(t.admit("", seg("s1", 1, true, 0, 900, "Good morning.")),
            CaptionTranscript::Admitted::settled);
  EXPECT_EQ(t.admit("", seg("s1", 2, false, 1200, 1500, "the family")),
            CaptionTranscript::Admitted::heard);
  // A turn pairs a speaker with its spans; true marks words still being heard, which follow that
  // speaker's settled text.
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"", {{"Good morning.", false}, {"the family", true}}}}));
  // A newer segment of the same utterance takes the heard span's place instead of adding a second
  // one.
  t.admit("", seg("s1", 3, false, 1200, 2100, "the family of dash"));
  EXPECT_EQ(t.turns(),
            (std::vector<Turn>{{"", {{"Good morning.", false}, {"the family of dash", true}}}}));
  // The revision is read first to show that settling counts as a change.
  const auto before = t.revision();
  t.admit("", seg("s1", 4, true, 1200, 2600, "The family of Dashwood."));
  EXPECT_GT(t.revision(), before);
  // Finals of one speaker run together as one span, joined by a space.
  EXPECT_EQ(t.turns(),
            (std::vector<Turn>{{"", {{"Good morning. The family of Dashwood.", false}}}}));
  // Times move to the wall clock: 1200 + 10000 = 11200 and 2600 + 10000 = 12600.
  EXPECT_EQ(t.settled(), (CaptionFinal{"", 11200, 12600, "The family of Dashwood.", {}}));
}

TEST(CaptionTranscript, WordsOfTheNextUtteranceOutliveTheFinalBeforeThem) {
  CaptionTranscript t;
  t.sessionStarted("", "s1", 0);
  // These heard words start at 3000, after the final's end at 2500, so that final does not replace
  // them.
  t.admit("", seg("s1", 1, false, 3000, 3400, "next words"));
  t.admit("", seg("s1", 2, true, 0, 2500, "First ones."));
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"", {{"First ones.", false}, {"next words", true}}}}));
}

TEST(CaptionTranscript, StaleRepeatedAndForeignSegmentsAreIgnored) {
  CaptionTranscript t;
  t.sessionStarted("", "s2", 0);
  // Sequence 5 is now the newest seen for s2; a lower or equal number is not taken.
  t.admit("", seg("s2", 5, false, 0, 500, "newest"));
  const auto rev = t.revision();
  EXPECT_EQ(t.admit("", seg("s2", 4, false, 0, 400, "older")), CaptionTranscript::Admitted::ignored);
  EXPECT_EQ(t.admit("", seg("s2", 5, false, 0, 500, "again")), CaptionTranscript::Admitted::ignored);
  // s1 is not the session started last, and "Others" has no session at all, so neither is taken.
  EXPECT_EQ(t.admit("", seg("s1", 9, true, 0, 500, "an old session's")),
            CaptionTranscript::Admitted::ignored);
  EXPECT_EQ(t.admit("Others", seg("s2", 9, true, 0, 500, "no such speaker")),
            CaptionTranscript::Admitted::ignored);
  EXPECT_EQ(t.revision(), rev);
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"", {{"newest", true}}}}));
  // A session that ended leaves no words being heard, and takes no more segments.
  t.sessionEnded("");
  // There were no finals yet, so with the heard span gone no turn is left.
  EXPECT_TRUE(t.turns().empty());
  EXPECT_EQ(t.admit("", seg("s2", 6, true, 0, 500, "late")), CaptionTranscript::Admitted::ignored);
}

TEST(CaptionTranscript, ACallsFinalsInterleaveAsSpokenWhateverOrderTheyCameIn) {
  CaptionTranscript t;
  // Two sessions started half a second apart: their audio times are on different clocks.
  t.sessionStarted("You", "you-1", 100000);
  t.sessionStarted("Others", "others-1", 100500);
  // The trailing comments give wall-clock times: audio time plus that session's start.
  t.admit("You", seg("you-1", 1, true, 1000, 2000, "Hi."));           // 101000
  t.admit("You", seg("you-1", 2, true, 5000, 6000, "Can you hear?"));  // 105000
  // The other side's final of 102500 comes after "You"'s later one.
  t.admit("Others", seg("others-1", 1, true, 2000, 3000, "Hello there."));
  t.admit("Others", seg("others-1", 2, false, 6000, 6500, "yes I"));  // 106500
  EXPECT_TRUE(t.hasSeveralSpeakers());
  // Turns follow wall-clock order, 101000, 102500, 105000, 106500, not arrival order, so "You"'s
  // two finals are split around the others' one.
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"You", {{"Hi.", false}}},
                                          {"Others", {{"Hello there.", false}}},
                                          {"You", {{"Can you hear?", false}}},
                                          {"Others", {{"yes I", true}}}}));
}

TEST(CaptionTranscript, BothSpeakersHeardAtOnceShowInTheOrderTheyBegan) {
  CaptionTranscript t;
  t.sessionStarted("You", "y", 0);
  t.sessionStarted("Others", "o", 0);
  t.admit("Others", seg("o", 1, false, 700, 900, "they say"));
  // Though it arrives second, "You"'s heard words start at 400, before the others' 700, so its
  // turn comes first.
  t.admit("You", seg("y", 1, false, 400, 900, "I say"));
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"You", {{"I say", true}}}, {"Others", {{"they say", true}}}}));
  // "You" settles; "Others" are still heard, after it.
  t.admit("You", seg("y", 2, true, 400, 1000, "I say so."));
  EXPECT_EQ(t.turns(),
            (std::vector<Turn>{{"You", {{"I say so.", false}}}, {"Others", {{"they say", true}}}}));
}

// The microphone hears the others through the speakers: its final of their words is left out,
// whether the others' words have settled or are still being heard; its own words are kept.
TEST(CaptionTranscript, TheMicrophonesEchoOfTheOthersIsLeftOut) {
  CaptionTranscript t;
  // "You" is the side whose finals can be echo and "Others" the side it would echo.
  t.setEchoSides("You", "Others");
  t.sessionStarted("You", "y", 0);
  t.sessionStarted("Others", "o", 0);
  t.admit("Others", seg("o", 1, true, 1000, 3000, "the family of dashwood"));
  t.admit("You", seg("y", 1, false, 1100, 2500, "the family"));
  // This final repeats the others' settled words over nearly the same time, 1100 to 3100 against
  // 1000 to 3000.
  EXPECT_EQ(t.admit("You", seg("y", 2, true, 1100, 3100, "the family of dashwood")),
            CaptionTranscript::Admitted::echo);
  t.admit("Others", seg("o", 2, false, 4000, 6000, "had long been settled"));
  // Here the others' words are still heard, and the microphone's final holds only their first
  // three words over an overlapping time.
  EXPECT_EQ(t.admit("You", seg("y", 3, true, 4100, 6100, "had long been")),
            CaptionTranscript::Admitted::echo);
  // Nothing of the others' overlaps 9000 to 9500 and the words are new, so it settles.
  EXPECT_EQ(t.admit("You", seg("y", 4, true, 9000, 9500, "yes I agree")),
            CaptionTranscript::Admitted::settled);
  // The microphone's heard "the family" leaves no span either; the others' heard span from 4000
  // sits before "You"'s final from 9000.
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"Others", {{"the family of dashwood", false},
                                                      {"had long been settled", true}}},
                                          {"You", {{"yes I agree", false}}}}));
  // Without echo sides nothing is left out.
  CaptionTranscript plain;
  plain.sessionStarted("You", "y", 0);
  plain.sessionStarted("Others", "o", 0);
  plain.admit("Others", seg("o", 1, true, 1000, 3000, "the family of dashwood"));
  EXPECT_EQ(plain.admit("You", seg("y", 1, true, 1100, 3100, "the family of dashwood")),
            CaptionTranscript::Admitted::settled);
}

TEST(CaptionTranscript, KeepsOnlyTheLatestFinalsForTheView) {
  // The argument caps the finals kept for the view at three: of f1 to f5 the first two are
  // dropped.
  CaptionTranscript t(3);
  t.sessionStarted("", "s", 0);
  for (int i = 1; i <= 5; ++i)
    t.admit("", seg("s", i, true, i * 1000, i * 1000 + 500, "f" + std::to_string(i)));
  EXPECT_EQ(t.turns(), (std::vector<Turn>{{"", {{"f3 f4 f5", false}}}}));
  EXPECT_FALSE(t.hasSeveralSpeakers());
}

TEST(CaptionTranscript, FinalWordTimesMoveToTheWallClock) {
  CaptionTranscript t;
  t.sessionStarted("", "s", 5000);
  // Word times are audio times like the segment's own; each moves by the 5000 ms session start, so
  // 100 becomes 5100.
  auto s = seg("s", 1, true, 100, 900, "a b");
  s.words = {{"a", 100, 400}, {"b", 500, 900}};
  t.admit("", s);
  EXPECT_EQ(t.settled().words, (std::vector<CaptionWord>{{"a", 5100, 5400}, {"b", 5500, 5900}}));
}

}  // namespace
}  // namespace quorvel::captions

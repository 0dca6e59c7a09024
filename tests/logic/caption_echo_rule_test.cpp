// Echo in a call: a near-side final made of the far side's words, heard at the same time.
#include <gtest/gtest.h>

#include "caption_engine/logic/caption_echo_rule.h"

namespace quorvel {
namespace {

using Final = CaptionEchoRule::Final;

// Each case gives a near final and the far finals heard around it. The table shows these rules:
// case and punctuation are ignored; three of four matching words is enough, while one of three or
// three of seven is not; the words must come in the order heard; several far finals can together
// cover one near final. On timing, a near final starting 1,400 ms after the far final ends still
// counts, but 1,501 ms does not. No far finals, or a near final of punctuation only, never counts
// as echo.
TEST(CaptionEchoRule, ANearFinalIsEchoWhenMostOfItsWordsWereHeardFromTheFarSideMeanwhile) {
  struct Case {
    const char* what;
    Final near;
    std::vector<Final> far;
    bool echo;
  };
  const std::vector<Case> cases{
      {"the same words at the same time", {"The family of Dashwood", 1000, 3000},
       {{"the family of dashwood", 1000, 3000}}, true},
      {"case and punctuation aside", {"Well, the FAMILY of Dashwood!", 1000, 3000},
       {{"well the family of dashwood", 1100, 3100}}, true},
      {"misheard words: three of four is enough", {"the family of dashes", 1000, 3000},
       {{"the family of dashwood", 1000, 3000}}, true},
      {"only one of three words in common", {"we should begin", 1000, 3000},
       {{"we went home", 1000, 3000}}, false},
      {"three of seven words in order is not enough", {"had he married a more amiable woman", 1000, 4000},
       {{"is a tough one and he married amiable", 1000, 4000}}, false},
      {"the same words, but in another order than heard",
       {"settled long been had he", 1000, 3000},
       {{"he had long been settled", 1000, 3000}}, false},
      {"a garbled long far final: ten of seventeen words",
       {"had he married a more amiable woman he might have been made still more respectable "
        "many watts",
        18000, 24000},
       {{"hello study rather cold hearted rather selfish is a tough one and he might have made "
         "still more respectable many watts",
         12000, 24500}},
       true},
      {"the far side said it long before", {"the family of dashwood", 20000, 22000},
       {{"the family of dashwood", 1000, 3000}}, false},
      {"within the slack: the echo comes a little after", {"the family of dashwood", 4400, 6000},
       {{"the family of dashwood", 1000, 3000}}, true},
      {"just beyond the slack", {"the family of dashwood", 4501, 6000},
       {{"the family of dashwood", 1000, 3000}}, false},
      {"cut differently: two far finals make up the near one",
       {"the family of dashwood had long been settled", 1000, 6000},
       {{"had long been settled", 3500, 6000}, {"the family of dashwood", 1000, 3400}}, true},
      {"nothing heard from the far side", {"hello there", 1000, 2000}, {}, false},
      {"a near final of punctuation only", {"...", 1000, 2000}, {{"...", 1000, 2000}}, false},
      {"the far side said something else at the time", {"hello there", 1000, 2000},
       {{"good morning everyone", 900, 2100}}, false},
  };
  // The trace names the failing case by its description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CaptionEchoRule::isEcho(c.near, c.far), c.echo);
  }
}

// Words are lower-cased, including non-ASCII letters such as É. Punctuation around a word is
// removed, but an apostrophe inside one stays. A run of punctuation alone, like "--", gives no
// word.
TEST(CaptionEchoRule, WordsAreComparedWithoutCaseOrThePunctuationAroundThem) {
  EXPECT_EQ(CaptionEchoRule::comparedWords("  Hello, WORLD! -- it's \"Élan\" "),
            (std::vector<std::string>{"hello", "world", "it's", "élan"}));
  EXPECT_TRUE(CaptionEchoRule::comparedWords(" ... ,").empty());
}

}  // namespace
}  // namespace quorvel

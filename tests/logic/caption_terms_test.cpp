// Normalising untrusted contextual terms: white space, blanks, case-insensitive repeats, the cap.
#include "caption_engine/logic/caption_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel {
namespace {

using List = std::vector<std::string>;

// The expected list is the exact result, so each case checks which spelling of a repeat survives
// and the order, not only the count.
TEST(CaptionTermsTest, NormaliseCases) {
  struct Case {
    const char* name;
    List in;
    List out;
  };
  // In "order kept", "B" repeats "b" ignoring case, so the first spelling stays in its first
  // place: b, a, c. In "german sharp s", "Straße" is kept apart from "STRASSE", so ß is not
  // matched with ss.
  const Case cases[] = {
      {"empty", {}, {}},
      {"blanks", {"", " ", "\t\n", "\u3000\u00A0\u2028"}, {}},
      {"collapse", {"  Quorvel\tCaptions\n"}, {"Quorvel Captions"}},
      {"unicode spaces", {"a\u3000\u3000b\u00A0c\u2028d"}, {"a b c d"}},
      {"case repeats", {"Kubernetes", "KUBERNETES", "kubernetes"}, {"Kubernetes"}},
      {"inner space repeats", {"New York", "New   York", "new\tyork"}, {"New York"}},
      {"case kept", {"McDonald", "iPhone"}, {"McDonald", "iPhone"}},
      {"order kept", {"b", "a", "B", "c"}, {"b", "a", "c"}},
      {"greek final sigma", {"ΟΔΟΣ", "οδος"}, {"ΟΔΟΣ"}},
      {"german sharp s", {"STRASSE", "strasse", "Straße"}, {"STRASSE", "Straße"}},
      {"capital sharp s", {"\u1E9E", "\u00DF"}, {"\u1E9E"}},
      {"dotted capital I",
       {"\u0130stanbul", "i\u0307stanbul", "istanbul"},
       {"\u0130stanbul", "istanbul"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CaptionTerms::normalise(c.in), c.out) << c.name;
}

TEST(CaptionTermsTest, KeepsAtMost500Terms) {
  List distinct;
  for (int i = 0; i < 600; ++i) distinct.push_back("term" + std::to_string(i));
  List out = CaptionTerms::normalise(distinct);
  ASSERT_EQ(out.size(), CaptionTerms::maxTerms);
  EXPECT_EQ(out.front(), "term0");
  EXPECT_EQ(out.back(), "term499");

  // The 150 copies of "Same" fold into one entry, which leaves 499 places for w0 to w498.
  List repeated(150, "Same");
  for (int i = 0; i < 550; ++i) repeated.push_back("w" + std::to_string(i));
  out = CaptionTerms::normalise(repeated);
  ASSERT_EQ(out.size(), 500u);
  EXPECT_EQ(out[0], "Same");
  EXPECT_EQ(out[1], "w0");
  EXPECT_EQ(out[499], "w498");
}

// Long terms once stalled a start (guessing a pronunciation cost the square of a word's length).
TEST(CaptionTermsTest, TermsLongerThan100CharactersAreDroppedWhole) {
  const std::string hundred(100, 'a');
  const std::string tooLong(101, 'b');
  // 100 two-byte characters are 200 bytes but 100 characters: kept.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "\u00E9";
  // Length counts after white space is collapsed: 60 + 1 + 39 characters.
  const std::string spaced = std::string(60, 'c') + "\t\t\n   " + std::string(39, 'd');
  // tooLong and accented plus x each have 101 characters and are dropped. accented has 100
  // characters in 200 bytes and stays. spaced collapses to 60 + 1 + 39 = 100 characters and stays.
  EXPECT_EQ(CaptionTerms::normalise({tooLong, hundred, accented + "x", accented, spaced}),
            (List{hundred, accented, std::string(60, 'c') + " " + std::string(39, 'd')}));
  // A dropped term is not counted towards the 500, and a 3,000-letter one costs nothing.
  List many{std::string(3'000, 'z')};
  // With the 3,000-letter term dropped, t0 to t499 exactly fill the 500 places.
  for (int i = 0; i < 500; ++i) many.push_back("t" + std::to_string(i));
  const List out = CaptionTerms::normalise(many);
  ASSERT_EQ(out.size(), CaptionTerms::maxTerms);
  EXPECT_EQ(out.front(), "t0");
}

TEST(CaptionTermsTest, IllFormedUtf8IsKeptNotSplit) {
  // The two terms differ only in the case of the letter, so the second is dropped as a repeat, and
  // the first keeps its bytes as given.
  EXPECT_EQ(CaptionTerms::normalise({"\xFF"
                                     "a \xFE",
                                     "\xFF"
                                     "A \xFE"}),
            (List{"\xFF"
                  "a \xFE"}));
}

}  // namespace
}  // namespace quorvel

// The service's pure rules: locale equivalence, hypothesis text, profanity masking, the volatile
// throttle, and how contextual terms become words, a language model and pronunciations.
#include <gtest/gtest.h>

#include <map>

#include "caption_engine/models/locale_tag.h"
#include "caption_engine/runtime/sphinx/context_terms.h"
#include "caption_engine/runtime/sphinx/sphinx_text.h"
#include "tests/support/speech_evaluation.h"

namespace quorvel::speech {
namespace {

using models::canonicalLocaleTag;
using models::equivalentLocaleTags;

// Expected canonical forms: separators become hyphens, the language is lower case, a script is
// title case and a region upper case; spaces, codesets, "@" modifiers, "-u-" extensions and "-x-"
// private use are dropped, and variants are kept. Empty subtags, one-letter or seven-letter
// languages, digits in the language, path characters and a malformed region are rejected.
TEST(SphinxLocale, CanonicalFormsOfTags) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"en-US", "en-US"},
      {"en_US", "en-US"},
      {"EN-us", "en-US"},
      {" en-us ", "en-US"},
      {"en_US.UTF-8", "en-US"},
      {"de_DE@euro", "de-DE"},
      {"en", "en"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"es-419", "es-419"},
      {"en-US-u-ca-gregory", "en-US"},
      {"en-x-private", "en"},
      {"sl-rozaj-biske", "sl-rozaj-biske"},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"en--US", std::nullopt},
      {"e", std::nullopt},
      {"english", std::nullopt},
      {"en-US/../x", std::nullopt},
      {"12-US", std::nullopt},
      {"en-USA1", std::nullopt},
  };
  for (const auto& [tag, expected] : cases) {
    EXPECT_EQ(canonicalLocaleTag(tag), expected) << "tag \"" << tag << "\"";
  }
  // Tags are compared by their canonical forms: "en" and "en-US" differ, and two empty tags are
  // not equivalent because neither one canonicalizes.
  EXPECT_TRUE(equivalentLocaleTags("en_GB", "EN-gb"));
  EXPECT_FALSE(equivalentLocaleTags("en", "en-US"));
  EXPECT_FALSE(equivalentLocaleTags("", ""));
}

// Sentence markers, <sil>, bracketed noises and ++…++ fillers are dropped, a trailing "(n)" is
// removed from a word, and the remaining words are joined by single spaces.
TEST(SphinxText, HypothesesLoseFillersAndVariants) {
  EXPECT_EQ(cleanHypothesis("<s> he was(2) <sil> not [NOISE] an(2) ++BREATH++ man </s>"),
            "he was not an man");
  EXPECT_EQ(cleanHypothesis("  "), "");
  EXPECT_EQ(cleanHypothesis("[SPEECH] <sil>"), "");
  // Only a parenthesised number at the end is a variant.
  EXPECT_EQ(baseWord("to(3)"), "to");
  EXPECT_EQ(baseWord("(2)"), "(2)");
  EXPECT_EQ(baseWord("a(b)"), "a(b)");
  EXPECT_EQ(baseWord("x()"), "x()");
}

TEST(ContextTerms, TermsBecomeDictionaryWords) {
  // Terms split on spaces and hyphens and are lower-cased; outer apostrophes are stripped while
  // inner ones stay, and the blank term yields nothing, so five terms give four word lists.
  auto words = contextTermWords({"Mister Dashwood", "  ", "don't-stop", "'Quoted'", "R2D2"});
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], (std::vector<std::string>{"mister", "dashwood"}));
  EXPECT_EQ(words[1], (std::vector<std::string>{"don't", "stop"}));
  EXPECT_EQ(words[2], (std::vector<std::string>{"quoted"}));
  EXPECT_EQ(words[3], (std::vector<std::string>{"r2d2"}));
}

TEST(ContextTerms, LanguageModelHasUnigramsAndTermBigrams) {
  std::string arpa = contextLanguageModelArpa({{"mister", "dashwood"}, {"norland"}, {"r2d2"}});
  // The one bigram comes from the only two-word term, and r2d2 is missing from every n-gram.
  EXPECT_NE(arpa.find("ngram 1=5\n"), std::string::npos) << arpa;  // 3 words + <s> + </s>
  EXPECT_NE(arpa.find("ngram 2=1\n"), std::string::npos) << arpa;
  EXPECT_NE(arpa.find(" mister dashwood\n"), std::string::npos) << arpa;
  EXPECT_EQ(arpa.find("r2d2"), std::string::npos) << "unpronounceable words are left out";
  EXPECT_NE(arpa.find("\\end\\"), std::string::npos);
  // When no term has a pronounceable word, the model is an empty string, not a model with only <s>
  // and </s>.
  EXPECT_EQ(contextLanguageModelArpa({{"42"}}), "");
  EXPECT_EQ(contextLanguageModelArpa({}), "");
}

TEST(ContextTerms, PronunciationsReuseKnownPiecesAndSpellTheRest) {
  const std::map<std::string, std::string> dictionary = {{"book", "B UH K"}, {"face", "F EY S"}};
  PronunciationLookup lookup = [&](const std::string& w) -> std::optional<std::string> {
    auto it = dictionary.find(w);
    if (it == dictionary.end()) return std::nullopt;
    return it->second;
  };
  // Known pieces are joined in order ("face" + "book"); "ish" and all of "Quorvel" are spelled
  // letter by letter, and digits give no pronunciation.
  EXPECT_EQ(guessPronunciation("facebook", lookup), "F EY S B UH K");
  EXPECT_EQ(guessPronunciation("bookish", lookup), "B UH K IH SH");
  EXPECT_EQ(guessPronunciation("Quorvel", lookup), "K W AO R V EH L");
  EXPECT_EQ(guessPronunciation("shipping", lookup), "SH IH P IH NG");
  EXPECT_EQ(guessPronunciation("lane", lookup), "L AE N");
  EXPECT_EQ(guessPronunciation("1234", lookup), std::nullopt);
}

// Regression: every piece of a word was looked up, the square of its length, so one 1,000-letter
// term took 10 s to start and a 3,000-letter one did not start in a minute. The work now grows
// with the word: the letters looked up stay under a fixed multiple of its length.
TEST(ContextTerms, GuessingCostsLookupsLinearInTheWordsLength) {
  size_t lookups = 0, lettersLookedUp = 0;
  // Counts each call and the letters it was asked about; only "book" is known, so every other
  // piece misses.
  PronunciationLookup counting = [&](const std::string& piece) -> std::optional<std::string> {
    ++lookups;
    lettersLookedUp += piece.size();
    if (piece == "book") return "B UH K";
    return std::nullopt;
  };
  std::string word;
  // Each "qbook" should come out as K for the spelled q and then "B UH K", hence the prefix
  // checked below.
  for (int i = 0; i < 250; ++i) word += "qbook";  // 1,250 letters
  const auto phones = guessPronunciation(word, counting);
  ASSERT_TRUE(phones.has_value());
  EXPECT_EQ(phones->substr(0, 10), "K B UH K K") << "known pieces are still reused";
  // The bounds are at most 32 lookups and 32 × 32 letters per letter of the word; doubling the
  // word to 2,500 letters must keep the same per-letter bounds, which a cost growing with the
  // square of the length would exceed.
  EXPECT_LE(lookups, 32 * word.size());
  EXPECT_LE(lettersLookedUp, 32 * 32 * word.size());

  lookups = lettersLookedUp = 0;
  const std::string twice = word + word;
  guessPronunciation(twice, counting);
  EXPECT_LE(lookups, 32 * twice.size());
  EXPECT_LE(lettersLookedUp, 32 * 32 * twice.size());
}

TEST(SpeechEvaluation, WordErrorsCountSubstitutionsDeletionsAndInsertions) {
  // The reference's <s>, </s> and trailing parenthesised utterance id are ignored, so it matches
  // the plain hypothesis.
  EXPECT_EQ(wordErrors("<s> he was not an ill disposed young man </s> (file-0880)",
                       "he was not an ill disposed young man")
                .errors,
            0u);
  WordErrors e =
      wordErrors("he was not an ill disposed young man", "he was not until this blows young man");
  EXPECT_EQ(e.referenceWords, 8u);
  EXPECT_EQ(e.errors, 3u);  // "an ill disposed" read as "until this blows"
  // An empty hypothesis costs one deletion per reference word, and an empty reference one
  // insertion per hypothesis word.
  EXPECT_EQ(wordErrors("a b c", "").errors, 3u);
  EXPECT_EQ(wordErrors("", "a b").errors, 2u);
}

}  // namespace
}  // namespace quorvel::speech

// How a punctuation model's answer joins the recognizer's words: the model's casing and
// punctuation, the recognizer's own spellings kept, and answers that are not the same words
// refused.
#include "caption_engine/logic/punctuation_merge.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(PunctuationMerge, TheModelsCasingAndPunctuationJoinTheRecognizersWords) {
  struct Case {
    const char* original;
    const char* answer;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases{
      // The recognizer's sentence capital is its habit; the model decides.
      {"Hello world how are you",
       "Hello world. How are you?",
       {"Hello", "world.", "How", "are", "you?"}},
      {"hello world", "Hello world.", {"Hello", "world."}},
      // A host's term and an acronym keep their letters and gain the punctuation.
      {"Hello WoRD", "Hello word.", {"Hello", "WoRD."}},
      {"we met at NASA today", "We met at nasa today.", {"We", "met", "at", "NASA", "today."}},
      {"Ask Quorvel now", "Ask quorvel, now.", {"Ask", "Quorvel,", "now."}},
      // Extra spaces in either are no words.
      {" hello  world ", "Hello,  world.", {"Hello,", "world."}},
      {"don't stop", "Don't stop!", {"Don't", "stop!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const auto words = punctuatedWords(c.original, c.answer);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, c.words);
  }
}

TEST(PunctuationMerge, AnAnswerOfOtherWordsIsRefused) {
  for (auto [original, answer] : std::vector<std::pair<const char*, const char*>>{
           {"hello world", "Hello."},                // a word fewer
           {"hello world", "Hello, world, again."},  // a word more
           {"hello world", "Hello there."},          // another word
           {"hello world", ""}}) {
    SCOPED_TRACE(answer);
    EXPECT_FALSE(punctuatedWords(original, answer).has_value());
  }
  EXPECT_EQ(lowerCasedForPunctuation("Hello WoRD, Émile"), "hello word, Émile");
}

}  // namespace
}  // namespace quorvel

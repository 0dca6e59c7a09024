// The byte scan that bounds JSON nesting before a parser builds a tree.
#include <gtest/gtest.h>

#include <string>

#include "caption_engine/base/json_nesting.h"

namespace quorvel {
namespace {

// Builds depth openers followed by depth closers, so nested(3) is "[[[]]]" and its deepest point
// is exactly depth; with "{\"k\":" and "}" it nests objects under the key k instead.
std::string nested(size_t depth, const std::string& open = "[", const std::string& close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonNesting, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string name;
    std::string text;
    size_t maxDepth;
    bool within;
  };
  // Each case gives the answer jsonNestingWithin must return for its text and limit; in the
  // escaped-backslash case "\\" ends the string, so ["x"] inside the object reaches depth 2, over
  // the limit of 1.
  const std::vector<Case> cases = {
      {"empty text", "", 0, true},
      {"a scalar nests nothing", "42", 0, true},
      {"an object is one level", "{}", 1, true},
      {"an object over a limit of zero", "{}", 0, false},
      {"siblings do not add up", "[[],[],{},[]]", 2, true},
      {"arrays in an object", R"({"a":[[1]],"b":0})", 3, true},
      {"one level too many", R"({"a":[[1]],"b":0})", 2, false},
      {"brackets in strings do not count", R"({"a":"[[[[{{{{"})", 1, true},
      {"an escaped quote keeps the string open", R"({"a":"\"[[[["})", 1, true},
      {"an escaped backslash closes it", R"({"a":"\\",["x"]})", 1, false},
      {"stray closers do not go below the top", "]]]]][[", 2, true},
      {"unbalanced openers count", "[[[", 2, false},
      {"an unterminated string hides the rest", R"({"a":"[[[[)", 1, true},
  };
  for (const Case& c : cases) {
    // The case name is printed, since every case runs inside this one test.
    EXPECT_EQ(jsonNestingWithin(c.text, c.maxDepth), c.within) << c.name;
  }
}

TEST(JsonNesting, TheDefaultLimitIsSixtyFourLevels) {
  // Exactly kMaxJsonNesting levels pass, and one more fails, whether the levels are arrays or
  // objects.
  EXPECT_TRUE(jsonNestingWithin(nested(kMaxJsonNesting)));
  EXPECT_FALSE(jsonNestingWithin(nested(kMaxJsonNesting + 1)));
  EXPECT_FALSE(jsonNestingWithin(nested(kMaxJsonNesting + 1, "{\"k\":", "}")));
  // The line that once overflowed the reader's stack: 40,000 levels, then another key.
  EXPECT_FALSE(jsonNestingWithin("{\"a\":" + nested(40'000) + ",\"b\":0}"));
}

}  // namespace
}  // namespace quorvel

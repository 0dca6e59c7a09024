// Profanity masking of recognised text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "caption_engine/logic/profanity_mask.h"

namespace quorvel {
namespace {

TEST(ProfanityMask, ProfanitiesAreMaskedAfterTheirFirstLetter) {
  // A masked word keeps its first letter and its length, with asterisks for the rest and any
  // punctuation after it untouched. Words that merely contain such letters, as in "scunthorpe",
  // stay whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"oh shit", "oh s***"},
      {"Fucking hell", "F****** hell"},
      {"what the fuck.", "what the f***."},
      {"fuckin' great", "f*****' great"},
      {"SHIT", "S***"},
      {"class passes assess", "class passes assess"},  // no match inside other words
      {"scunthorpe", "scunthorpe"},
      {"", ""},
      {"bastard, bitch", "b******, b****"},
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(maskProfanities(text), masked) << text;
}

}  // namespace
}  // namespace quorvel

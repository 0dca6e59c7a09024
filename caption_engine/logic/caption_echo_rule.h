// The rule that recognises echo in a call captioned from both sides: when the machine's speakers
// play the others' voices into the user's microphone, the microphone's session hears their words
// a second time. A final of the near side (the user's microphone) is echo when most of its words,
// in order, are words of far-side finals (what the machine played) that overlap it in time.
// Words are compared without letter case and without the punctuation around them. A value type of
// constants and pure functions; times are on one timeline shared by both sides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

struct CaptionEchoRule {
  // One final: its text and its range in milliseconds.
  struct Final {
    std::string text;
    int64_t tStartMs = 0;
    int64_t tEndMs = 0;
    bool operator==(const Final&) const = default;
  };

  // How far apart in time the two sides' ranges of the same speech may lie and still overlap:
  // the two recognizers cut utterances at slightly different places, and the echo arrives a
  // little after the sound it echoes.
  static constexpr int64_t slackMs = 1500;
  // The share of the near final's words that must be found, in order, in the far side's words.
  // Echo comes back through a loudspeaker and a microphone, and one long far final may be
  // garbled where the near side's was not: on five recordings played into both sides, 0.6 let
  // a final of 10 matching words in 17 through, half caught it.
  static constexpr double matchingShare = 0.5;

  // Whether the near final is echo of the given far-side finals (any order; those that do not
  // overlap it in time are passed over). A near final without words is never echo.
  static bool isEcho(const Final& near, const std::vector<Final>& far);
  // The words of a text as they are compared: lower case, without leading or trailing
  // punctuation; words that are only punctuation are dropped.
  static std::vector<std::string> comparedWords(const std::string& text);
  // Whether two ranges lie within slackMs of each other.
  static bool overlaps(const Final& a, const Final& b);
};

}  // namespace quorvel

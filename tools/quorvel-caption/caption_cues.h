// Final caption segments cut into subtitle cues as subtitles are usually made: at most two lines
// of at most `maxLineLength` code points, at most `maxCueMs` on screen, cut at word boundaries at
// the words' own times, and never overlapping the cue before of the same speaker. A segment
// without word times has its words timed in proportion to their length across its range. A final
// of a named speaker (a labelled input) gives cues led by the speaker's name: "You: " counts in
// the first line's length. A value type: one per subtitle track, fed each speaker's finals in
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "caption_engine/base/caption_word.h"

namespace quorvel::tools {

struct CaptionCueLimits {
  static constexpr size_t maxLines = 2;
  size_t maxLineLength = 42;
  int64_t maxCueMs = 7000;
};

struct CaptionCue {
  int64_t tStartMs = 0;
  int64_t tEndMs = 0;
  std::vector<std::string> lines;
  std::string speaker{};  // who speaks, or nothing; not part of the lines

  bool operator==(const CaptionCue&) const = default;
};

class CaptionCueSplitter {
 public:
  explicit CaptionCueSplitter(CaptionCueLimits limits = {});

  // The cues of one final, in order. Words, when given, are the final's words with their times
  // (their text is what the cues show); otherwise the text is cut into words. A speaker, when
  // given, leads the first line of every cue as "speaker: ".
  std::vector<CaptionCue> split(const std::string& text, int64_t tStartMs, int64_t tEndMs,
                                const std::vector<CaptionWord>& words,
                                const std::string& speaker = {});

  // What leads a speaker's cues on screen ("You: ").
  static std::string leader(const std::string& speaker);

 private:
  CaptionCueLimits limits_;
  // No cue may start before the end of the speaker's cue before.
  std::map<std::string, int64_t> lastEndMs_;
};

}  // namespace quorvel::tools

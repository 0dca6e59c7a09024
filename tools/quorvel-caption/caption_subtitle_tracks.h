// The subtitle files of a run (--srt, --vtt), rewritten whole as the finals come. Each track
// cuts the finals into cues (a speaker's cues led by its name) and writes them in the order of
// their starts, so that the finals of several inputs, which come as each input settles them,
// are on screen in time order.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_cues.h"
#include "caption_engine/api/caption_engine_values.h"
#include "caption_subtitle_file.h"

namespace quorvel::tools {

class CaptionSubtitleTracks {
 public:
  struct Track {
    Track(CaptionSubtitleFormat f, const std::string& path, CaptionCueLimits limits)
        : format(f), file(path), splitter(limits) {}
    CaptionSubtitleFormat format;
    CaptionSubtitleFile file;
    CaptionCueSplitter splitter;
    std::vector<CaptionCue> cues;
  };

  void add(CaptionSubtitleFormat format, const std::string& path, CaptionCueLimits limits);
  std::vector<std::unique_ptr<Track>>& tracks() { return tracks_; }

  // A final, of the given speaker (empty: none).
  void addFinal(const CaptionSegmentEvent& s, const std::string& speaker = {});
  // Replaces every file with the cues so far; the reason of the first failure, if any.
  std::optional<std::string> write(bool durable);

 private:
  std::vector<std::unique_ptr<Track>> tracks_;
};

}  // namespace quorvel::tools

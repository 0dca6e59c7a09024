/*
 * Keeps each subtitle track's cues, kept in start order, and rewrites its file whole from them.
 * Each final is split into cues by every track's own splitter under that track's limits, then each
 * cue is inserted by its start. write() renders every track in its format and replaces the file.
 */
#include "caption_subtitle_tracks.h"

#include <algorithm>

#include "caption_subtitles.h"

namespace quorvel::tools {

void CaptionSubtitleTracks::add(CaptionSubtitleFormat format, const std::string& path,
                                CaptionCueLimits limits) {
  tracks_.push_back(std::make_unique<Track>(format, path, limits));
}

void CaptionSubtitleTracks::addFinal(const CaptionSegmentEvent& s, const std::string& speaker) {
  for (auto& t : tracks_) {
    for (CaptionCue& cue : t->splitter.split(s.text, s.tStartMs, s.tEndMs, s.words, speaker)) {
      // After the cues that start no later (a speaker's own cues come in order already).
      const auto at = std::upper_bound(
          t->cues.begin(), t->cues.end(), cue.tStartMs,
          [](int64_t start, const CaptionCue& c) { return start < c.tStartMs; });
      t->cues.insert(at, std::move(cue));
    }
  }
}

std::optional<std::string> CaptionSubtitleTracks::write(bool durable) {
  std::optional<std::string> failure;
  for (auto& t : tracks_) {
    const std::string content = t->format == CaptionSubtitleFormat::srt
                                    ? CaptionSubtitles::srt(t->cues)
                                    : CaptionSubtitles::vtt(t->cues);
    // Every track is still written after a failure; only the first error is reported.
    if (auto error = t->file.replace(content, durable); error && !failure) {
      failure = "cannot write " + t->file.path() + ": " + *error;
    }
  }
  return failure;
}

}  // namespace quorvel::tools

// The history as files people keep: plain text (one final a line, with its time of day and,
// in a call, its speaker), SubRip and WebVTT (cues cut as the captioner cuts them, timed from
// the history's origin, a final's first cue led by its speaker in a call). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caption_cues.h"
#include "caption_transcript.h"

namespace quorvel::captions::CaptionHistoryExport {

enum class Format { text, srt, vtt };

// The format a file name asks for by its extension (.txt, .srt, .vtt, in any letter case).
std::optional<Format> formatForPath(const std::string& path);
const char* extension(Format format);

// Whether finals carry speakers worth naming (more than one speaker, or one with a label).
bool namesSpeakers(const std::vector<CaptionFinal>& finals);

// "14:03:07  You: text" a line, in local time; without the speaker when namesSpeakers is false
// or the final has none.
std::string text(const std::vector<CaptionFinal>& finals);
// Subtitles timed from originMs (before it counts as 0), in order of their start. One speaker's
// cues never overlap; in a call two speakers' cues may, when they spoke at once.
std::string subtitles(const std::vector<CaptionFinal>& finals, int64_t originMs, Format format,
                      tools::CaptionCueLimits limits = {});

// Writes the finals to `path` in the format its name asks for (plain text for any other name),
// replacing the file whole so that an interrupted write leaves it as it was. A subtitle file is
// not written over a file that is not a subtitle file of that format. The reason when it was
// not written.
std::optional<std::string> writeFile(const std::vector<CaptionFinal>& finals, int64_t originMs,
                                     const std::string& path);

}  // namespace quorvel::captions::CaptionHistoryExport

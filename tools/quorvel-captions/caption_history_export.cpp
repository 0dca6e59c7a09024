/*
 * Turns a list of finals into plain text or subtitle cues and writes the result to a file. The
 * format comes from the file's extension, with plain text for anything else. Subtitle times are
 * offsets from the history's origin, and the cues are cut by the shared cue splitter.
 */
#include "caption_history_export.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "caption_subtitle_file.h"
#include "caption_subtitles.h"

namespace quorvel::captions::CaptionHistoryExport {

std::optional<Format> formatForPath(const std::string& path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  // A dot must come after the last slash, so "notes.d/history" has no extension, while "a.SRT"
  // gives srt.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "txt") return Format::text;
  if (ext == "srt") return Format::srt;
  if (ext == "vtt") return Format::vtt;
  return std::nullopt;
}

const char* extension(Format format) {
  switch (format) {
    case Format::text: return "txt";
    case Format::srt: return "srt";
    case Format::vtt: return "vtt";
  }
  // Reached only for a value outside the enumerators; plain text is the fallback.
  return "txt";
}

bool namesSpeakers(const std::vector<CaptionFinal>& finals) {
  std::set<std::string> speakers;
  for (const CaptionFinal& f : finals) speakers.insert(f.speaker);
  // All speakers empty gives false; a single non-empty speaker, or an empty one beside a named
  // one, gives true.
  return speakers.size() > 1 || (speakers.size() == 1 && !speakers.begin()->empty());
}

std::string text(const std::vector<CaptionFinal>& finals) {
  const bool speakers = namesSpeakers(finals);
  std::string out;
  for (const CaptionFinal& f : finals) {
    // Integer division drops the milliseconds before the conversion to local time.
    const std::time_t seconds = static_cast<std::time_t>(f.startMs / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    out += clock;
    out += "  ";
    if (speakers && !f.speaker.empty()) out += f.speaker + ": ";
    // A final is one line of text; a line break in it would start a line without a time.
    std::string line = f.text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    out += line;
    out += '\n';
  }
  return out;
}

std::string subtitles(const std::vector<CaptionFinal>& finals, int64_t originMs, Format format,
                      tools::CaptionCueLimits limits) {
  const bool speakers = namesSpeakers(finals);
  // Clamps to zero, so a word timed before the origin starts at 0 rather than at a negative time.
  const auto since = [originMs](int64_t ms) { return std::max<int64_t>(ms - originMs, 0); };
  // Each speaker's cues follow one another without overlapping; two speakers talking at once
  // keep their own times, so their cues may overlap (players show both). In a call every cue
  // carries its speaker: SRT leads its text with "You: ", WebVTT makes it a voice span.
  tools::CaptionCueSplitter splitter(limits);
  std::vector<tools::CaptionCue> cues;
  for (const CaptionFinal& f : finals) {
    std::vector<CaptionWord> timed;
    for (const CaptionWord& w : f.words) timed.push_back({w.text, since(w.tStartMs), since(w.tEndMs)});
    // An empty speaker when speakers are not named, so the splitter adds no label.
    const std::string speaker = speakers ? f.speaker : std::string();
    for (tools::CaptionCue& cue : splitter.split(f.text, since(f.startMs), since(f.endMs), timed, speaker))
      cues.push_back(std::move(cue));
  }
  // Stable, so cues with the same start keep the splitter's order.
  std::stable_sort(cues.begin(), cues.end(), [](const tools::CaptionCue& a, const tools::CaptionCue& b) {
    return a.tStartMs < b.tStartMs;
  });
  if (format == Format::vtt) return tools::CaptionSubtitles::vtt(cues);
  if (format == Format::srt) return tools::CaptionSubtitles::srt(cues);
  // Reached for Format::text: subtitles then gives the same result as text().
  return text(finals);
}

std::optional<std::string> writeFile(const std::vector<CaptionFinal>& finals, int64_t originMs,
                                     const std::string& path) {
  // An unknown extension is written as plain text under the given name.
  const Format format = formatForPath(path).value_or(Format::text);
  if (format != Format::text) {
    const auto subtitleFormat =
        format == Format::srt ? tools::CaptionSubtitleFormat::srt : tools::CaptionSubtitleFormat::vtt;
    // Checked before anything is built, so a refused path costs no work and leaves the file
    // untouched.
    if (auto refused = tools::CaptionSubtitleFile::refusal(path, subtitleFormat, std::nullopt))
      return refused;
  }
  const std::string content =
      format == Format::text ? text(finals) : subtitles(finals, originMs, format);
  return tools::CaptionSubtitleFile(path).replace(content);
}

}  // namespace quorvel::captions::CaptionHistoryExport

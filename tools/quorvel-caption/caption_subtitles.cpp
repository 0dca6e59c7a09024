/*
 * Turns cues into SubRip and WebVTT text. Both formats share two helpers: cueTimes clamps a cue's
 * start to zero and its end to no earlier than its start, and cueText flattens each line onto one
 * line, drops blank lines and puts the speaker lead before the first line it keeps. The two
 * formats differ only in the header, the cue number, the time separator, the escape applied to the
 * text and the shape of the lead.
 */
#include "caption_subtitles.h"

#include <algorithm>
#include <cstdio>

namespace quorvel::tools::CaptionSubtitles {

namespace {

std::string oneLine(const std::string& text) {
  std::string out = text;
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

std::string vttEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The cue's lines, each on one line, ending in a line feed; `lead` before the first.
template <class Escape>
std::string cueText(const CaptionCue& cue, Escape escape, const std::string& lead) {
  std::string out;
  for (const std::string& line : cue.lines) {
    const std::string flat = oneLine(line);
    // A line that is empty or only spaces is skipped. The lead is attached only while `out` is
    // still empty, so it goes before the first kept line; a cue whose lines are all blank keeps
    // its number and times but has no text.
    if (flat.find_first_not_of(' ') == std::string::npos) continue;
    out += (out.empty() ? lead : std::string()) + escape(flat) + "\n";
  }
  return out;
}

// A voice's name in a WebVTT voice tag: it ends at '>', and line breaks would end the cue.
std::string voiceName(const std::string& speaker) {
  return vttEscaped(oneLine(speaker));
}

std::string cueTimes(const CaptionCue& cue, char separator) {
  const int64_t start = std::max<int64_t>(cue.tStartMs, 0);
  const int64_t end = std::max(cue.tEndMs, start);
  return timestamp(start, separator) + " --> " + timestamp(end, separator);
}

}  // namespace

std::string timestamp(int64_t ms, char separator) {
  if (ms < 0) ms = 0;
  // Hours do not wrap at 24: 90,061,001 ms gives 25 hours, 1 minute, 1 second and 1 ms, which
  // reads "25:01:01,001" with a comma.
  const long long hours = ms / 3'600'000;
  const int minutes = static_cast<int>(ms / 60'000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int millis = static_cast<int>(ms % 1000);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02d:%02d%c%03d", hours, minutes, seconds, separator,
                millis);
  return buf;
}

std::string srt(const std::vector<CaptionCue>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    // SubRip cue numbers count from 1, in the order the cues are given.
    out += std::to_string(i + 1) + "\n";
    out += cueTimes(cues[i], ',') + "\n";
    const std::string lead = cues[i].speaker.empty() ? "" : oneLine(cues[i].speaker) + ": ";
    out += cueText(cues[i], [](const std::string& s) { return s; }, lead) + "\n";
  }
  return out;
}

std::string vtt(const std::vector<CaptionCue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const CaptionCue& cue : cues) {
    out += cueTimes(cue, '.') + "\n";
    // The speaker's name goes through the same escaping as the text, so a '>' in a name cannot
    // close the voice tag early.
    const std::string lead = cue.speaker.empty() ? "" : "<v " + voiceName(cue.speaker) + ">";
    out += cueText(cue, vttEscaped, lead) + "\n";
  }
  return out;
}

}  // namespace quorvel::tools::CaptionSubtitles

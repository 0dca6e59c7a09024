/*
 * Builds the --json line with an ordered_json so the keys come out in insertion order: the speaker
 * first when given, then the text and times, then the optional words array.
 */
#include "caption_json_lines.h"

#include <nlohmann/json.hpp>

namespace quorvel::tools::CaptionJsonLines {

std::string final(const CaptionSegmentEvent& segment, const std::string& speaker) {
  nlohmann::ordered_json line;
  if (!speaker.empty()) line["speaker"] = speaker;
  line["text"] = segment.text;
  line["startMs"] = segment.tStartMs;
  line["endMs"] = segment.tEndMs;
  if (!segment.words.empty()) {
    nlohmann::ordered_json words = nlohmann::ordered_json::array();
    for (const CaptionWord& w : segment.words) {
      words.push_back({{"text", w.text}, {"startMs", w.tStartMs}, {"endMs", w.tEndMs}});
    }
    line["words"] = std::move(words);
  }
  // An indent of -1 gives one compact line; the replace handler swaps invalid UTF-8 bytes instead
  // of throwing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::tools::CaptionJsonLines

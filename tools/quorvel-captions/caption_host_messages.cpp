/*
 * Turns one line of the helper's standard output into a typed message, and builds the JSON command
 * lines sent back to it. parseHelperLine parses without exceptions and branches on the "t" field:
 * "evt" lines go through event(), which maps each known event name to its notice struct, and "ack"
 * or "err" lines become a CaptionReply. The small field readers treat a key of the wrong JSON type
 * as missing. Any line or event whose shape does not fit, including one that is not valid JSON,
 * comes back as a default CaptionHelperLine, whose variant holds CaptionOtherMessage and whose
 * tsMs is 0.
 */
#include "caption_host_messages.h"

#include <algorithm>

namespace quorvel::captions {

namespace {

// Gives nullopt when the key is absent or holds another JSON type, so a number where a string
// belongs counts as missing instead of throwing.
std::optional<std::string> stringAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// is_number_integer is false for a float, so a time sent as 1500.0 is rejected rather than
// truncated.
std::optional<int64_t> integerAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// is_number also accepts integers, so a levelDb of -40 reads as -40.0.
std::optional<double> numberAt(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// There is no coercion: 1 or "true" is not a boolean and gives `otherwise`.
bool booleanAt(const Json& object, const char* key, bool otherwise) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : otherwise;
}

// Non-string elements are dropped one by one, so ["en-US", 5] yields just "en-US". A missing key
// or a non-array gives an empty list.
std::vector<std::string> stringsAt(const Json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A known name that lacks a required field gives CaptionOtherMessage, the same as an unknown name,
// so the caller can ignore both alike.
CaptionHelperMessage event(const std::string& name, const Json& data) {
  if (name == "hello") {
    const auto it = data.find("captions");
    // hello's fields sit in a nested "captions" object, and without it the whole hello is
    // discarded. Once the object is there, a missing "supported" reads as false.
    if (it == data.end() || !it->is_object()) return CaptionOtherMessage{};
    return CaptionHello{booleanAt(*it, "supported", false), stringAt(*it, "reason"),
                        stringsAt(*it, "installedLocales"), stringsAt(*it, "supportedLocales")};
  }
  if (name == "captionState") {
    auto state = stringAt(data, "state");
    // Only the state word is required. The session id, reason and level stay optional.
    if (!state) return CaptionOtherMessage{};
    return CaptionStateNotice{stringAt(data, "sessionId"), std::move(*state),
                              stringAt(data, "reason"), numberAt(data, "levelDb")};
  }
  if (name == "captionSegment") {
    auto sessionId = stringAt(data, "sessionId");
    auto kind = stringAt(data, "kind");
    auto text = stringAt(data, "text");
    const auto seq = integerAt(data, "seq");
    const auto start = integerAt(data, "tStartMs");
    const auto end = integerAt(data, "tEndMs");
    if (!sessionId || !kind || !text || !seq || !start || !end) return CaptionOtherMessage{};
    // Any other kind drops the segment rather than guessing whether it is final.
    if (*kind != "final" && *kind != "volatile") return CaptionOtherMessage{};
    // The end is raised to the start when it comes earlier, so tStartMs 500 with tEndMs 300
    // becomes 500..500 and a segment never has a negative length. A missing locale becomes empty.
    CaptionSegmentNotice s{std::move(*sessionId), *seq, *kind == "final", *start,
                           std::max(*end, *start), std::move(*text),
                           stringAt(data, "locale").value_or(""), {}};
    // Word times, when a helper sends them with a final.
    if (const auto w = data.find("words"); w != data.end() && w->is_array()) {
      for (const Json& word : *w) {
        if (!word.is_object()) continue;
        const auto wordText = stringAt(word, "text");
        // A word may use tStartMs/tEndMs or startMs/endMs, and the t-prefixed key wins when both
        // are present. A word missing its text or either time is skipped alone, and the segment is
        // kept.
        const auto wordStart = integerAt(word, "tStartMs") ? integerAt(word, "tStartMs")
                                                           : integerAt(word, "startMs");
        const auto wordEnd =
            integerAt(word, "tEndMs") ? integerAt(word, "tEndMs") : integerAt(word, "endMs");
        if (wordText && wordStart && wordEnd) s.words.push_back({*wordText, *wordStart, *wordEnd});
      }
    }
    return s;
  }
  if (name == "captionLevel") {
    auto sessionId = stringAt(data, "sessionId");
    const auto level = numberAt(data, "levelDb");
    if (!sessionId || !level) return CaptionOtherMessage{};
    return CaptionLevelNotice{std::move(*sessionId), *level};
  }
  if (name == "captionAssetProgress") {
    auto locale = stringAt(data, "locale");
    const auto fraction = numberAt(data, "fraction");
    if (!locale || !fraction) return CaptionOtherMessage{};
    // fraction is clamped: 1.2 becomes 1.0 and -0.1 becomes 0.0. done defaults to false.
    return CaptionProgressNotice{std::move(*locale), std::clamp(*fraction, 0.0, 1.0),
                                 booleanAt(data, "done", false), stringAt(data, "error")};
  }
  if (name == "captionSourceEnded") {
    auto sessionId = stringAt(data, "sessionId");
    if (!sessionId) return CaptionOtherMessage{};
    // A missing or non-integer audioMs becomes 0.
    return CaptionSourceEndedNotice{std::move(*sessionId), integerAt(data, "audioMs").value_or(0)};
  }
  if (name == "captionAudioSkipped") {
    auto sessionId = stringAt(data, "sessionId");
    const auto start = integerAt(data, "tStartMs");
    const auto end = integerAt(data, "tEndMs");
    // Unlike a segment, a skip whose end precedes its start is dropped rather than corrected.
    if (!sessionId || !start || !end || *end < *start) return CaptionOtherMessage{};
    return CaptionAudioSkippedNotice{std::move(*sessionId), *start, *end};
  }
  return CaptionOtherMessage{};
}

}  // namespace

CaptionHelperLine parseHelperLine(std::string_view line) {
  // The null callback and false make a parse error return a discarded value instead of throwing. A
  // valid JSON value that is not an object is rejected as well.
  const Json message = Json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return {};
  const auto kind = stringAt(message, "t");
  if (!kind) return {};
  // An event needs a string "ev" and an object "data". A missing "tsMs" becomes 0.
  if (*kind == "evt") {
    const auto name = stringAt(message, "ev");
    const auto data = message.find("data");
    if (!name || data == message.end() || !data->is_object()) return {};
    return {event(*name, *data), integerAt(message, "tsMs").value_or(0)};
  }
  // Both reply kinds need a string id. Without one the line cannot be matched to its command and
  // is dropped.
  if (*kind == "ack" || *kind == "err") {
    auto id = stringAt(message, "id");
    if (!id) return {};
    CaptionReply reply;
    reply.id = std::move(*id);
    reply.ok = *kind == "ack";
    if (reply.ok) {
      // Only an ack reads "result", and its absence leaves the result null.
      if (const auto r = message.find("result"); r != message.end()) reply.result = *r;
    } else {
      // Missing err fields default to empty or false. "context" is copied only when it is an
      // object, so any other value leaves it null.
      reply.code = stringAt(message, "code").value_or("");
      reply.message = stringAt(message, "message").value_or("");
      reply.retriable = booleanAt(message, "retriable", false);
      if (const auto c = message.find("context"); c != message.end() && c->is_object())
        reply.context = *c;
    }
    return {std::move(reply), 0};
  }
  return {};
}

// ordered_json keeps insertion order, so every line reads id, op, then args. dump(-1) is compact
// with no newline, ensure_ascii false keeps UTF-8 as is, and replace substitutes invalid UTF-8
// instead of throwing.
std::string commandLine(std::string_view id, std::string_view op, const Json& args) {
  nlohmann::ordered_json command;
  command["id"] = id;
  command["op"] = op;
  if (!args.is_null()) command["args"] = args;
  return command.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quorvel::captions

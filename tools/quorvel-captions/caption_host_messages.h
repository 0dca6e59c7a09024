// What the helper writes, as values the window acts on, and the command lines the window writes
// to it. Parsing is lenient as a host's must be: events and keys it does not know are ignored, and
// a line that is not a message it understands becomes CaptionOtherMessage rather than an error.
// Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "caption_engine/base/caption_word.h"

namespace quorvel::captions {

using Json = nlohmann::json;

struct CaptionHello {
  bool supported = false;
  std::optional<std::string> reason;
  std::vector<std::string> installedLocales;
  std::vector<std::string> supportedLocales;
};

struct CaptionStateNotice {
  std::optional<std::string> sessionId;
  std::string state;  // the wire word: "running", "no_audio", ...
  std::optional<std::string> reason;
  std::optional<double> levelDb;
};

struct CaptionSegmentNotice {
  std::string sessionId;
  int64_t seq = 0;
  bool isFinal = false;
  int64_t tStartMs = 0;  // in the session's audio, from its start
  int64_t tEndMs = 0;
  std::string text;
  std::string locale;
  std::vector<CaptionWord> words;  // when the helper sends a final's word times
};

struct CaptionLevelNotice {
  std::string sessionId;
  double levelDb = -120.0;
};

struct CaptionProgressNotice {
  std::string locale;
  double fraction = 0.0;
  bool done = false;
  std::optional<std::string> error;
};

struct CaptionSourceEndedNotice {
  std::string sessionId;
  int64_t audioMs = 0;
};

// Recognition fell behind and the audio from tStartMs to tEndMs of the session was skipped.
struct CaptionAudioSkippedNotice {
  std::string sessionId;
  int64_t tStartMs = 0;
  int64_t tEndMs = 0;
};

// An ack or err. Replies the window makes up itself, when the helper went away or did not answer
// in time, carry one of the two codes below, which the helper never sends.
struct CaptionReply {
  std::string id;
  bool ok = false;
  Json result;  // an ack's result (null for a void one)
  std::string code;
  std::string message;
  bool retriable = false;
  Json context;  // an err's context object, or null
};
inline constexpr std::string_view kHelperGoneCode = "helper_gone";
inline constexpr std::string_view kReplyTimeoutCode = "reply_timeout";

struct CaptionOtherMessage {};

using CaptionHelperMessage =
    std::variant<CaptionOtherMessage, CaptionHello, CaptionStateNotice, CaptionSegmentNotice,
                 CaptionLevelNotice, CaptionProgressNotice, CaptionSourceEndedNotice,
                 CaptionAudioSkippedNotice, CaptionReply>;

struct CaptionHelperLine {
  CaptionHelperMessage message;
  int64_t tsMs = 0;  // an event's time, 0 for replies
};

// One line of the helper's standard output, without its line end.
CaptionHelperLine parseHelperLine(std::string_view line);

// The command line (compact JSON, no line end) for an operation; args are left out when null.
std::string commandLine(std::string_view id, std::string_view op, const Json& args = nullptr);

}  // namespace quorvel::captions

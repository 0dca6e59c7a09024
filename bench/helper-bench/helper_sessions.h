// Caption sessions run through the helper as a host runs them: the segments of a session as the
// bench read them, a session on a file source from start to stop, one helper process running such
// sessions in turn, and the grouping of a session's segments into utterances.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/helper-bench/helper_child.h"

namespace quorvel::bench {

struct Segment {
  int64_t seq = 0;
  bool isFinal = false;
  int64_t tStartMs = 0;
  int64_t tEndMs = 0;
  std::string text;
  double arrivalWallMs = 0;
};

struct Session {
  double startedAtMs = 0;  // from the start ack
  std::vector<Segment> segments;
  int64_t stopFinals = 0;    // from the stop ack
  long residentAfterKb = 0;  // the helper's VmRSS once the stop was acknowledged
  std::string finalsText() const;
};

struct HelperRun {
  std::vector<Session> sessions;
  HelperChildExit exit;
  long peakKb = 0;  // VmHWM read just before the input was closed
  size_t invalidLines = 0;
};

struct SessionPlan {
  std::filesystem::path file;
  bool paced = false;
  std::chrono::milliseconds feedWait{std::chrono::seconds(60)};
  std::string locale = "en-US";
};

// Matches the ack or err that answers the command with this id.
std::function<bool(const nlohmann::json&)> replyTo(const std::string& id);

// The captionSegment events of a session among the messages from index `from` on.
std::vector<Segment> segmentsOf(const std::vector<ChildMessage>& messages, size_t from,
                                const std::string& sessionId);

// Sends captionsStart with these arguments (sessionId included) and waits for its ack; throws
// Failure on a refusal. Returns the ack.
ChildMessage startSession(HelperChild& helper, const nlohmann::json& args,
                          std::chrono::milliseconds wait = std::chrono::seconds(30));
// Sends captionsStop for the session and waits for its ack; throws Failure otherwise.
ChildMessage stopSession(HelperChild& helper, const std::string& sessionId,
                         std::chrono::milliseconds wait = std::chrono::seconds(60));
// Waits for the hello line of a freshly started helper; throws Failure without one.
void awaitHello(HelperChild& helper);

// One session on a file source: start, wait for the producer's end-of-file line, stop (which
// drains every remaining result), and collect the session's segments.
Session runSession(HelperChild& helper, const std::string& sessionId, const SessionPlan& plan,
                   const std::vector<std::string>& terms);

// One helper process running the given sessions one after another, then ending its input.
HelperRun runHelper(const std::string& helperPath, const std::vector<SessionPlan>& plans,
                    const std::vector<std::string>& terms);

// One utterance of a session: the volatiles since the previous final, and its final.
struct Utterance {
  const Segment* firstVolatile = nullptr;
  const Segment* final = nullptr;
  std::vector<const Segment*> volatiles;
};
std::vector<Utterance> utterances(const std::vector<Segment>& segments);

}  // namespace quorvel::bench

/*
 * Runs caption sessions through a HelperChild. Each command carries an id, and its answer is
 * sought with replyTo only among messages that arrive after the index taken before sending.
 * runHelper waits for hello and then runs the planned sessions in turn; each one starts, waits for
 * the end-of-file log line, stops and collects its segments. It then reads peak memory, finishes
 * the child and throws Failure on a nonzero status. utterances groups a session's segments into
 * runs of volatiles closed by a final.
 */
#include "bench/helper-bench/helper_sessions.h"

#include "bench/helper-bench/bench_report.h"

namespace quorvel::bench {

using namespace std::chrono_literals;
using nlohmann::json;

// Joins the texts of finals in segment order with single spaces, skipping volatiles; empty when
// there is no final.
std::string Session::finalsText() const {
  std::string s;
  for (const auto& g : segments) {
    if (g.isFinal) s += (s.empty() ? "" : " ") + g.text;
  }
  return s;
}

// The id is captured by value so that the matcher outlives the argument; it matches err as well,
// so callers can tell a refusal from no reply.
std::function<bool(const json&)> replyTo(const std::string& id) {
  return [id](const json& m) {
    return m.value("id", "") == id && (m.value("t", "") == "ack" || m.value("t", "") == "err");
  };
}

// Events for other sessions are skipped; missing fields become 0 or empty, and each segment keeps
// its message's read time.
std::vector<Segment> segmentsOf(const std::vector<ChildMessage>& messages, size_t from,
                                const std::string& sessionId) {
  std::vector<Segment> out;
  for (size_t i = from; i < messages.size(); ++i) {
    const json& m = messages[i].json;
    if (m.value("ev", "") != "captionSegment") continue;
    const json& d = m["data"];
    if (d.value("sessionId", "") != sessionId) continue;
    out.push_back({d.value("seq", int64_t{0}), d.value("kind", "") == "final",
                   d.value("tStartMs", int64_t{0}), d.value("tEndMs", int64_t{0}),
                   d.value("text", ""), messages[i].wallMs});
  }
  return out;
}

ChildMessage startSession(HelperChild& helper, const json& args, std::chrono::milliseconds wait) {
  const std::string id = "start-" + args.value("sessionId", "");
  const size_t from = helper.messages().size();
  if (!helper.sendLine({{"id", id}, {"op", "captionsStart"}, {"args", args}}))
    throw Failure("the helper's input is closed");
  auto started = helper.waitFor(replyTo(id), wait, from);
  if (!started) throw Failure("no reply to " + id);
  if (started->json.value("t", "") != "ack")
    throw Failure("captionsStart refused: " + started->json.dump());
  return *started;
}

ChildMessage stopSession(HelperChild& helper, const std::string& sessionId,
                         std::chrono::milliseconds wait) {
  const std::string id = "stop-" + sessionId;
  const size_t from = helper.messages().size();
  // A failed send is not checked here; it shows up as no reply.
  helper.sendLine({{"id", id}, {"op", "captionsStop"}, {"args", {{"sessionId", sessionId}}}});
  auto stopped = helper.waitFor(replyTo(id), wait, from);
  if (!stopped || stopped->json.value("t", "") != "ack") {
    throw Failure("captionsStop of " + sessionId +
                  " failed: " + (stopped ? stopped->json.dump() : "no reply"));
  }
  return *stopped;
}

void awaitHello(HelperChild& helper) {
  if (!helper.waitFor([](const json& m) { return m.value("ev", "") == "hello"; }, 15s))
    throw Failure("the helper wrote no hello");
}

Session runSession(HelperChild& helper, const std::string& sessionId, const SessionPlan& plan,
                   const std::vector<std::string>& terms) {
  const size_t from = helper.messages().size();
  // Log lines of earlier sessions in the same helper are skipped, so their end-of-file line does
  // not end this wait.
  const size_t logFrom = helper.logs().size();
  const json source = {{"kind", "file"}, {"path", plan.file.string()}, {"paced", plan.paced}};
  Session s;
  s.startedAtMs =
      startSession(
          helper,
          {{"sessionId", sessionId}, {"locale", plan.locale}, {"source", source}, {"terms", terms}})
          .json["result"]
          .value("startedAtMs", 0.0);
  if (!helper.waitForLog("file source reached EOF", plan.feedWait, logFrom))
    throw Failure("the file source of " + sessionId + " did not reach its end in time");
  s.stopFinals = stopSession(helper, sessionId).json["result"].value("finals", int64_t{0});
  s.residentAfterKb = helper.residentKb().value_or(0);
  s.segments = segmentsOf(helper.messages(), from, sessionId);
  return s;
}

HelperRun runHelper(const std::string& helperPath, const std::vector<SessionPlan>& plans,
                    const std::vector<std::string>& terms) {
  HelperChild helper({helperPath});
  awaitHello(helper);
  HelperRun run;
  for (size_t i = 0; i < plans.size(); ++i)
    run.sessions.push_back(runSession(helper, "bench-" + std::to_string(i + 1), plans[i], terms));
  // Read before finish, since after it statusKb returns nothing.
  run.peakKb = helper.peakResidentKb().value_or(0);
  run.exit = helper.finish(20s);
  run.invalidLines = helper.invalidLines().size();
  if (run.exit.status != 0)
    throw Failure("the helper exited with status " + std::to_string(run.exit.status));
  return run;
}

// Returns pointers into `segments`, which must outlive the result. Volatiles after the last final
// are dropped: V, V, F, V gives one utterance with two volatiles.
std::vector<Utterance> utterances(const std::vector<Segment>& segments) {
  std::vector<Utterance> out;
  Utterance current;
  for (const auto& g : segments) {
    if (!g.isFinal) {
      if (!current.firstVolatile) current.firstVolatile = &g;
      current.volatiles.push_back(&g);
      continue;
    }
    current.final = &g;
    out.push_back(current);
    current = {};
  }
  return out;
}

}  // namespace quorvel::bench

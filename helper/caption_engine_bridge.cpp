/*
 * Adapts the runtime core's asynchronous outcomes to wire replies. Each request method forwards to
 * the core with a callback. That callback converts the typed outcome, through an outcomeOf
 * overload, into an Outcome holding a JSON result, no result, or the core's failure, and passes it
 * to the caller's completion. replyCaptionOutcome then turns an Outcome into an ack, a void ack or
 * an error line for a request id. start also records whether the session's finals carry word
 * timings before the core sees the request, and puts the earlier setting back when the core
 * refuses the start as busy.
 */
#include "helper/caption_engine_bridge.h"

#include "helper/caption_wire.h"
#include "helper/wire.h"

namespace quorvel::helper {

CaptionEngine& CaptionEngine::shared() {
  // Created once, safely from any thread, and never released: the core lives as long as the
  // process, and completions may run until the very end.
  static CaptionEngine* const instance =
      new CaptionEngine(std::make_unique<CaptionEngineCore>(CaptionWire::events()));
  return *instance;
}

CaptionEngine::CaptionEngine(std::unique_ptr<CaptionEngineCore> core) : core_(std::move(core)) {}

namespace {
// Copies only the failure, so the same helper serves every outcome type.
template <class T>
CaptionEngine::Outcome failedOutcome(const CaptionRuntimeOutcome<T>& outcome) {
  return CaptionEngine::Outcome::failed(outcome.failure());
}
}  // namespace

CaptionEngine::Outcome CaptionEngine::outcomeOf(
    const CaptionRuntimeOutcome<CaptionRuntimeStartResult>& outcome) {
  if (!outcome.isOk()) return failedOutcome(outcome);
  // The start ack comes from CaptionWire::startAck, carrying state "running", the locale and
  // startedAtMs.
  return Outcome::ok(CaptionWire::startAck(outcome.value()));
}

CaptionEngine::Outcome CaptionEngine::outcomeOf(
    const CaptionRuntimeOutcome<CaptionRuntimeStopResult>& outcome) {
  if (!outcome.isOk()) return failedOutcome(outcome);
  // A stop result with finals 12 and seconds 30.5 becomes {"finals":12,"seconds":30.5}.
  Json d = Json::object();
  d["finals"] = outcome.value().finals;
  d["seconds"] = outcome.value().seconds;
  return Outcome::ok(std::move(d));
}

CaptionEngine::Outcome CaptionEngine::outcomeOf(
    const CaptionRuntimeOutcome<CaptionRuntimeVoid>& outcome) {
  if (!outcome.isOk()) return failedOutcome(outcome);
  return Outcome::okVoid();
}

CaptionEngine::Outcome CaptionEngine::outcomeOf(const CaptionRuntimeOutcome<bool>& outcome) {
  if (!outcome.isOk()) return failedOutcome(outcome);
  Json d = Json::object();
  // The bool reported by installLocale goes out under the key "installed".
  d["installed"] = outcome.value();
  return Outcome::ok(std::move(d));
}

void CaptionEngine::start(const CaptionsStartRequest& request, Completion completion) {
  // Whether the session's finals carry their words is known before it can emit any; a start
  // refused because a session of the same id already runs leaves that session's choice alone.
  const std::optional<bool> before = CaptionWire::wantWords(request.sessionId, request.words);
  // The session id and the earlier flag are captured by value, because request is only borrowed by
  // this call.
  core_->start(request, [completion = std::move(completion), sessionId = request.sessionId,
                         before](CaptionRuntimeOutcome<CaptionRuntimeStartResult> outcome) {
    if (!outcome.isOk()) {
      const std::optional<Json>& context = outcome.failure().context;
      // value() yields "" when the context has no "reason". Only a failure whose context is an
      // object with reason "busy" restores the earlier flag; any other failure leaves the flag as
      // wantWords set it.
      if (context && context->is_object() && context->value("reason", "") == "busy") {
        CaptionWire::restoreWords(sessionId, before);
      }
    }
    completion(outcomeOf(outcome));
  });
}

void CaptionEngine::stop(std::optional<std::string> sessionId, Completion completion) {
  core_->stop(std::move(sessionId), [completion = std::move(completion)](
                                        CaptionRuntimeOutcome<CaptionRuntimeStopResult> outcome) {
    completion(outcomeOf(outcome));
  });
}

void CaptionEngine::setContext(std::string sessionId, std::vector<std::string> terms,
                               Completion completion) {
  core_->setContext(
      std::move(sessionId), std::move(terms),
      [completion = std::move(completion)](CaptionRuntimeOutcome<CaptionRuntimeVoid> outcome) {
        completion(outcomeOf(outcome));
      });
}

void CaptionEngine::installLocale(std::string locale, Completion completion) {
  core_->installLocale(std::move(locale),
                       [completion = std::move(completion)](CaptionRuntimeOutcome<bool> outcome) {
                         completion(outcomeOf(outcome));
                       });
}

// The switch covers all three kinds. A failure sends its code in raw wire form, plus its message,
// whether it is retriable, and its context.
void replyCaptionOutcome(std::string_view id, const CaptionEngine::Outcome& outcome) {
  switch (outcome.kind()) {
    case CaptionEngine::Outcome::Kind::ok:
      Wire::ack(id, outcome.result());
      return;
    case CaptionEngine::Outcome::Kind::okVoid:
      Wire::ackVoid(id);
      return;
    case CaptionEngine::Outcome::Kind::failed: {
      const auto& f = outcome.failure();
      Wire::err(id, rawValue(f.code), f.message, f.retriable, f.context);
      return;
    }
  }
}

}  // namespace quorvel::helper

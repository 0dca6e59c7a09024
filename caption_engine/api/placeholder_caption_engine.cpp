/*
 * Implements CaptionEngine with fixed answers and no session state. capabilities and status report
 * unsupported, and start notifies onState and then throws. stop, setTerms, listInputs and dispose
 * do nothing or return empty results. The only state is the observers, which are kept under lock_.
 */
#include "caption_engine/api/placeholder_caption_engine.h"

#include <utility>

namespace quorvel {

void PlaceholderCaptionEngine::setObservers(CaptionEngineObservers observers) {
  CaptionMutexLock guard(lock_);
  observers_ = std::move(observers);
}

CaptionEngineCapabilities PlaceholderCaptionEngine::capabilities() {
  return CaptionEngineCapabilities{CaptionEngineKind::apple, false, std::string(reason), {}, {}};
}

CaptionEngineStartAck PlaceholderCaptionEngine::start(const CaptionEngineStartArgs& args) {
  CaptionEngineObservers::StateCallback onState;
  {
    CaptionMutexLock guard(lock_);
    // onState is copied under the lock and called after the lock is released, so the callback runs
    // without lock_ held.
    onState = observers_.onState;
  }
  if (onState) {
    onState(CaptionStateEvent{args.sessionId, CaptionState::unsupported, std::string(reason),
                              std::nullopt});
  }
  throw CaptionEngineError(CaptionEngineErrorCode::unsupported, reason, false);
}

// Since no session is ever started, any session id, including nullopt, gets
// CaptionEngineStopAck::nothing.
CaptionEngineStopAck PlaceholderCaptionEngine::stop(const std::optional<std::string>&) {
  return CaptionEngineStopAck::nothing;
}

void PlaceholderCaptionEngine::setTerms(const std::string&, const std::vector<std::string>&) {}

CaptionEngineStatus PlaceholderCaptionEngine::status() {
  return CaptionEngineStatus{
      CaptionState::unsupported, std::nullopt, std::nullopt, 0.0, std::nullopt, std::nullopt};
}

std::vector<CaptionAudioInput> PlaceholderCaptionEngine::listInputs() { return {}; }

void PlaceholderCaptionEngine::dispose() {}

}  // namespace quorvel

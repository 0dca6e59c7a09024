// The runtime that runs at most one caption session at a time on the speech service: start and
// bring-up, audio ingest, the results loop, stop, context updates, status, locales and models,
// and the watchdog timer.
//
// Threads: every public operation may be called from any thread. Asynchronous operations return
// at once and call their completion exactly once, either synchronously on the caller's thread
// (refusals decided at once) or later on the runtime's event thread, which delivers events and
// completions one at a time in the order they were raised, never while a runtime lock is held. A
// start returns once its "starting" state has been delivered. The runtime must be owned by a
// shared_ptr: everything it starts holds it weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_engine/audio/caption_audio_platform.h"
#include "caption_engine/logic/caption_start_request.h"
#include "caption_engine/runtime/caption_runtime_failure.h"
#include "caption_engine/runtime/caption_runtime_values.h"
#include "caption_engine/runtime/speech_service.h"

namespace quorvel {

class CaptionRuntime {
 public:
  template <class T>
  using Completion = std::function<void(CaptionRuntimeOutcome<T>)>;

  static std::shared_ptr<CaptionRuntime> make(CaptionRuntimeEvents events,
                                              std::shared_ptr<CaptionAudioPlatform> platform,
                                              std::shared_ptr<speech::SpeechService> service);
  virtual ~CaptionRuntime() = default;

  virtual void start(const CaptionsStartRequest& request,
                     Completion<CaptionRuntimeStartResult> completion) = 0;
  virtual void stop(std::optional<std::string> sessionId,
                    Completion<CaptionRuntimeStopResult> completion) = 0;
  virtual void setContext(std::string sessionId, std::vector<std::string> terms,
                          Completion<CaptionRuntimeVoid> completion) = 0;
  virtual void installLocale(std::string locale, Completion<bool> completion) = 0;
  virtual void reserveLocale(std::string locale, std::function<void(bool)> completion) = 0;
  virtual CaptionRuntimeStatus status() = 0;
  // Stops the runtime for good, as its owner goes away: the session it holds stops (its producer
  // at once; its recognition thread is waited for within a bound, and never a thread that may be
  // running host code), events not yet delivered are dropped and none is raised afterwards.
  // Called by the destructor as well; a second call does nothing.
  virtual void shutDown() = 0;

  // The cached probe result, or a wait of at most waitMs for the probe (a placeholder with empty
  // lists when it has not finished). Blocks the caller for at most about waitMs.
  virtual CaptionRuntimeCapabilities capabilities(int64_t waitMs) = 0;
  // The same without a time limit.
  virtual CaptionRuntimeCapabilities capabilities() = 0;
};

}  // namespace quorvel

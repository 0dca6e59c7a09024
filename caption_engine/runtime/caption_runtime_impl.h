// The caption runtime behind CaptionRuntime::make. Declared here, rather than kept in one source
// file, so that tests can give it a clock and drive its watchdog timer by hand.
//
// The runtime keeps the session slot and the state words (busy, the session's id and locale, its
// times, whether it is starting, running, stopped or failed); everything one session owns for
// audio and recognition, and its own rules, are the CaptionSession's (caption_session.h). Every
// event and completion is posted to the runtime's event queue, whose thread calls the host.
// Nothing that tears a session down waits for the event thread, so a host callback may call any
// runtime operation, stop included.
//
// Locks: stateLock guards the runtime's bookkeeping; no event, completion, producer call, speech
// service call or session call is made while it is held: every operation collects under it,
// releases it, then calls out.
//
// Threads: the public operations may be called from any thread. Bring-up, stop and model work run
// on a small fixed set of runtime workers (caption_workers.h), never a thread per call; a
// session's recognition on its own thread; timer ticks on the watchdog queue; callbacks on the
// event queue's thread. Everything the runtime starts holds it weakly, and destroying the runtime
// stops its session first (bounded; it never waits for the event thread).
//
// A stop while the session is still starting is coordinated with bring-up: the stop marks the
// session cancelled, and bring-up checks the mark before each step that would start something.
// The stop waits for the start to end for at most startWaitLimit; a start still busy then (a
// source that will not open, say) is given up: the stop ends it as a failed start in the state
// "stopped" itself, answers, and the start's late objects are released by its own task.
//
// A stop ends recognition at once: the audio not yet recognised is skipped (and counted in the
// log), the utterance in progress closes with what was recognised so far, and the stop waits for
// that for at most resultsDrainLimit (10 s) as a last resort. Two stops of one session tear it
// down once: the second waits for the first and answers with the same figures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_engine/logic/caption_start_request.h"
#include "caption_engine/runtime/caption_capabilities_cache.h"
#include "caption_engine/runtime/caption_event_queue.h"
#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/caption_runtime.h"
#include "caption_engine/runtime/caption_session.h"
#include "caption_engine/runtime/caption_watchdog_queue.h"
#include "caption_engine/runtime/caption_workers.h"

namespace quorvel {

class CaptionRuntimeImpl final : public CaptionRuntime,
                                 public std::enable_shared_from_this<CaptionRuntimeImpl> {
 public:
  struct Options {
    // Wall-clock milliseconds since the Unix epoch; captionNowMs when unset.
    std::function<int64_t()> clock;
    // True: the watchdog timer is never scheduled; tests fire it with fireWatchdogTimer().
    bool manualWatchdog = false;
    // How long a stop (or a failed start) waits for the session's recognition to end.
    std::chrono::milliseconds resultsDrainLimit{10000};
    // How long a stop waits for a start still in progress before giving it up.
    std::chrono::milliseconds startWaitLimit{1500};
    // How long destroying the runtime waits for its session's recognition thread.
    std::chrono::milliseconds teardownLimit{2000};
    // How much captured (or paced) audio may wait for recognition before some is skipped.
    std::chrono::milliseconds backlogLimit{CaptionSession::backlogLimitMs};
  };

  static constexpr std::chrono::milliseconds watchdogPeriod{200};
  // Workers for bring-up and stops, and for model installation and reservations.
  static constexpr int sessionWorkerCount = 3;
  static constexpr int assetWorkerCount = 1;

  static std::shared_ptr<CaptionRuntimeImpl> create(CaptionRuntimeEvents events,
                                                    std::shared_ptr<CaptionAudioPlatform> platform,
                                                    std::shared_ptr<speech::SpeechService> service,
                                                    Options options);
  ~CaptionRuntimeImpl() override;

  void start(const CaptionsStartRequest& request,
             Completion<CaptionRuntimeStartResult> completion) override CAPTION_EXCLUDES(stateLock_);
  void stop(std::optional<std::string> sessionId,
            Completion<CaptionRuntimeStopResult> completion) override CAPTION_EXCLUDES(stateLock_);
  void setContext(std::string sessionId, std::vector<std::string> terms,
                  Completion<CaptionRuntimeVoid> completion) override CAPTION_EXCLUDES(stateLock_);
  void installLocale(std::string locale, Completion<bool> completion) override;
  void reserveLocale(std::string locale, std::function<void(bool)> completion) override;
  CaptionRuntimeStatus status() override CAPTION_EXCLUDES(stateLock_);
  void shutDown() override CAPTION_EXCLUDES(stateLock_);
  CaptionRuntimeCapabilities capabilities(int64_t waitMs) override;
  CaptionRuntimeCapabilities capabilities() override;

  // One buffer for the current session, as its producer would hand it over (dropped when no
  // session is accepting audio). Any thread.
  void ingest(const PcmBuffer& buffer) CAPTION_EXCLUDES(stateLock_);
  void notePath(const CaptionAudioPathEvent& event, const std::string& sessionId)
      CAPTION_EXCLUDES(stateLock_);
  // One watchdog tick: the level event and the silence rule. Called by the timer.
  void tickWatchdog() CAPTION_EXCLUDES(stateLock_);

  // Test hooks. fireWatchdogTimer runs one tick through the armed timer, exactly as the queue
  // would, and answers whether a live timer was armed.
  bool fireWatchdogTimer() CAPTION_EXCLUDES(stateLock_);
  int converterContextsMade() CAPTION_EXCLUDES(stateLock_);
  int64_t buffersFed() CAPTION_EXCLUDES(stateLock_);
  // Waits (bounded) until every callback posted so far has been delivered.
  bool flushEvents(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Recognition threads that have not ended yet.
  int sessionThreadsRunning() const { return sessionThreads_->load(); }
  // Worker threads started so far.
  int workerThreads() const {
    return sessionWorkers_.threadsStarted() + assetWorkers_.threadsStarted();
  }

 private:
  struct BringUpResult {
    int64_t startedAtMs;
    std::string locale;
  };
  struct StopFigures {
    int64_t finals = 0;
    int64_t dropped = 0;
    int64_t seconds = 0;
  };
  using StopCompletion = Completion<CaptionRuntimeStopResult>;

  CaptionRuntimeImpl(CaptionRuntimeEvents events, std::shared_ptr<CaptionAudioPlatform> platform,
                     std::shared_ptr<speech::SpeechService> service, Options options);

  int64_t nowMs() const { return clock_(); }
  // A completion that is delivered on the event queue, in order with the events.
  template <class T>
  std::function<void(T)> queued(std::function<void(T)> completion) const {
    return [queue = eventQueue_, completion = std::move(completion)](T value) {
      queue->post([completion, value = std::move(value)] { completion(value); });
    };
  }
  // Runs a task on the workers with the runtime, if it still exists then.
  void onWorkers(CaptionWorkers& workers,
                 std::function<void(const std::shared_ptr<CaptionRuntimeImpl>&)> task);

  // Start.
  void runStart(const CaptionsStartRequest& request, const std::shared_ptr<CaptionSession>& session)
      CAPTION_EXCLUDES(stateLock_);
  BringUpResult bringUp(const CaptionsStartRequest& request,
                        const std::shared_ptr<CaptionSession>& session)
      CAPTION_EXCLUDES(stateLock_);
  // Throws the cancellation failure when a stop has asked this start to end.
  void checkNotCancelled(CaptionSession& session) CAPTION_EXCLUDES(stateLock_);
  // Marks the session running and makes its watchdog timer in one step (started by the caller
  // once the start's answer is out); nothing when a stop has asked this start to end.
  std::shared_ptr<CaptionRepeatingTimer> markRunning(uint64_t serial, int64_t startedAtMs,
                                                     const std::string& locale)
      CAPTION_EXCLUDES(stateLock_);
  // The failed start's end transition; false when a stop has already given the start up.
  bool markStartFailed(uint64_t serial, CaptionState state) CAPTION_EXCLUDES(stateLock_);
  // Tells stops waiting for this start that it has ended.
  void endStartTask(uint64_t serial) CAPTION_EXCLUDES(stateLock_);

  // Stop and teardown.
  void runStop(const std::string& current, uint64_t serial) CAPTION_EXCLUDES(stateLock_);
  // Ends a start that did not end in time, as a failed start, and answers the stops waiting;
  // false when it ended meanwhile.
  bool giveUpStart(const std::string& sessionId, uint64_t serial) CAPTION_EXCLUDES(stateLock_);
  // Cancels the session's timer (when the session is the current one) and stops its producer.
  void stopProducers(CaptionSession& session) CAPTION_EXCLUDES(stateLock_);
  // The session's end transition; also hands over the stops waiting for it.
  StopFigures markStopped(int64_t endedAtMs, uint64_t serial,
                          const std::shared_ptr<CaptionSession>& session,
                          std::vector<StopCompletion>& waiters) CAPTION_EXCLUDES(stateLock_);
  // The stops waiting for the session with this serial, taken out of stopWaiters_.
  std::vector<StopCompletion> takeStopWaiters(uint64_t serial) CAPTION_REQUIRES(stateLock_);
  CaptionRuntimeStopResult idleStopResult(const std::optional<std::string>& requested)
      CAPTION_REQUIRES(stateLock_);
  // The session that holds the runtime, if any.
  std::shared_ptr<CaptionSession> busySession() CAPTION_EXCLUDES(stateLock_);

  // Locales and models.
  std::optional<std::string> resolveLocale(const std::string& requested);
  bool isInstalled(const std::string& locale);
  // Installs what the transcriber's locale lacks, with progress events; the installation is
  // cancelled as soon as `cancelled` answers true (it is asked every quarter second), and when the
  // runtime shuts down.
  void installAssets(const speech::SpeechTranscriber& transcriber, const std::string& id,
                     const std::function<bool()>& cancelled = {});

  // The host's callbacks, called on the event queue only.
  const CaptionRuntimeEvents hostEvents_;
  const std::shared_ptr<CaptionEventQueue> eventQueue_;
  // Callbacks that post to the event queue: what the runtime raises.
  const CaptionRuntimeEvents events_;
  const std::shared_ptr<CaptionAudioPlatform> platform_;
  const std::shared_ptr<speech::SpeechService> service_;
  const std::shared_ptr<CaptionCapabilitiesCache> caps_;
  const std::function<int64_t()> clock_;
  const Options options_;
  const std::shared_ptr<std::atomic<int>> sessionThreads_ = std::make_shared<std::atomic<int>>(0);

  CaptionMutex stateLock_;
  std::condition_variable stateChanged_;  // waited on with stateLock_ held
  CaptionWatchdogQueue watchdogQueue_;

  // Session bookkeeping (stateLock).
  bool busy_ CAPTION_GUARDED_BY(stateLock_) = false;
  std::optional<std::string> sessionId_ CAPTION_GUARDED_BY(stateLock_);
  std::optional<std::string> locale_ CAPTION_GUARDED_BY(stateLock_);
  std::optional<int64_t> startedAtMs_ CAPTION_GUARDED_BY(stateLock_);
  std::optional<int64_t> endedAtMs_ CAPTION_GUARDED_BY(stateLock_);
  // starting, running (the session then tells running, noAudio or error apart), stopped, or a
  // failed start's state; idle before the first session.
  CaptionState wireState_ CAPTION_GUARDED_BY(stateLock_) = CaptionState::idle;
  std::shared_ptr<CaptionRepeatingTimer> levelTimer_ CAPTION_GUARDED_BY(stateLock_);
  // The current or most recent session (kept after its stop for status and idle stops).
  std::shared_ptr<CaptionSession> session_ CAPTION_GUARDED_BY(stateLock_);
  // Which start is which: each start takes a new serial. A start task is in flight while
  // startingSerial_ names it; a stop during start-up names it in stopRequestedSerial_; a stop
  // task that is tearing a session down names it in stoppingSerial_, and the stops that came
  // meanwhile wait in stopWaiters_ for its figures.
  uint64_t serial_ CAPTION_GUARDED_BY(stateLock_) = 0;
  std::optional<uint64_t> startingSerial_ CAPTION_GUARDED_BY(stateLock_);
  std::optional<uint64_t> stopRequestedSerial_ CAPTION_GUARDED_BY(stateLock_);
  std::optional<uint64_t> stoppingSerial_ CAPTION_GUARDED_BY(stateLock_);
  std::vector<std::pair<uint64_t, StopCompletion>> stopWaiters_ CAPTION_GUARDED_BY(stateLock_);
  bool shutDown_ CAPTION_GUARDED_BY(stateLock_) = false;

  // Declared last: destroyed first, so no task runs while the fields above go away.
  CaptionWorkers assetWorkers_{assetWorkerCount};
  CaptionWorkers sessionWorkers_{sessionWorkerCount};
};

}  // namespace quorvel

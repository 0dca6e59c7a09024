// One caption session and everything it owns: its audio producer, the converter to the
// analyzer's format, the level tracker and level windows, the silence watchdog and the audio path
// machine, the queue of audio waiting for recognition, the analyzer and the thread that feeds
// it, the segment sequencer, and its counters. The runtime keeps the session slot and the state
// words (busy, ids, times, whether the session runs) and hands it stop, new terms and the 200 ms
// tick as calls; the session decides the rest.
//
// The road of one buffer: the producer delivers it (deliver) and it is converted and measured at
// once, on the delivery thread: its level, level readings and whether it was speech are known as
// the audio arrives, whatever the recognizer does. Only recognition waits, in the queue, for the
// session's recognition thread, which feeds the analyzer buffer by buffer and sequences what it
// recognizes into segments. Nothing here talks to the speech engine but through
// speech::SpeechAnalyzer.
//
// Events and completions go out through the runtime's posting callbacks (never a host callback
// directly), so no call here ever runs host code, and a session may be stopped or released from
// anywhere.
//
// Threads: bring-up calls (adoptProducer to open) come from the start task, one at a time.
// deliver and notePath come from the producer's delivery context; tick from the watchdog queue;
// the rest from any thread. `lock_` guards the session's rules and bookkeeping, `meterLock_` the
// converter and level windows used on the delivery thread; the two are never held together, and
// nothing is called out under either.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "caption_engine/audio/caption_audio_converter.h"
#include "caption_engine/audio/caption_audio_platform.h"
#include "caption_engine/levels/caption_level_windows.h"
#include "caption_engine/logic/caption_audio_path_machine.h"
#include "caption_engine/logic/caption_level_tracker.h"
#include "caption_engine/logic/caption_segment_sequencer.h"
#include "caption_engine/logic/caption_silence_watchdog.h"
#include "caption_engine/runtime/caption_audio_queue.h"
#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/caption_once_completion.h"
#include "caption_engine/runtime/caption_runtime_failure.h"
#include "caption_engine/runtime/caption_runtime_values.h"
#include "caption_engine/runtime/caption_session_thread.h"
#include "caption_engine/runtime/speech_service.h"

namespace quorvel {

class CaptionSession : public std::enable_shared_from_this<CaptionSession> {
 public:
  using StartReply = CaptionOnceCompletion<CaptionRuntimeOutcome<CaptionRuntimeStartResult>>;
  using TermsReply = std::function<void(CaptionRuntimeOutcome<CaptionRuntimeVoid>)>;

  // How much audio may wait for recognition: a file read as fast as it decodes is held back
  // beyond a few tenths of a second; capture and a paced file skip what is past a few seconds.
  static constexpr int64_t holdBackMs = 400;
  static constexpr int64_t backlogLimitMs = 3000;

  struct Setup {
    uint64_t serial = 0;
    std::string sessionId;
    CaptionRuntimeEvents events;  // posting callbacks: nothing is called on the caller's thread
    std::function<int64_t()> clock;
    std::shared_ptr<StartReply> startReply;
    // Counts the recognition threads still running (shared with the runtime, for tests).
    std::shared_ptr<std::atomic<int>> threadsRunning;
    int64_t backlogLimitMs = CaptionSession::backlogLimitMs;
  };

  explicit CaptionSession(Setup setup);
  ~CaptionSession();
  CaptionSession(const CaptionSession&) = delete;
  CaptionSession& operator=(const CaptionSession&) = delete;

  uint64_t serial() const { return setup_.serial; }
  const std::string& sessionId() const { return setup_.sessionId; }
  const std::shared_ptr<StartReply>& startReply() const { return setup_.startReply; }
  // Requested when the start is stopped or given up: abandons the opening of a file source.
  std::stop_token startCancelled() const { return startCancel_.get_token(); }
  void cancelStart() { startCancel_.request_stop(); }

  // ---- Bring-up, in this order (the start task) ----
  // Keeps the producer; false, after stopping it, when the start has been given up.
  bool adoptProducer(std::shared_ptr<CaptionAudioProducer> producer) CAPTION_EXCLUDES(lock_);
  // Keeps the analyzer, and makes the queue and the recognition thread, which waits until open();
  // false when the start has been given up. holdProducerBack: a file read as fast as it decodes.
  bool attach(std::shared_ptr<speech::SpeechAnalyzer> analyzer, AudioFormat format,
              std::string locale, bool holdProducerBack) CAPTION_EXCLUDES(lock_, meterLock_);
  // Starts the producer with the session's callbacks; throws what the producer throws.
  void startAudio() CAPTION_EXCLUDES(lock_);
  // The session runs from startedAtMs: silence is counted afresh from then, and the path events
  // that came while it was starting are applied (their events are raised by open()).
  void beginRunning(int64_t startedAtMs) CAPTION_EXCLUDES(lock_);
  // After the start's answer and its running state have gone out: raises what beginRunning held
  // back, then lets recognition begin, so that no segment and no end of the source can come
  // before them.
  void open() CAPTION_EXCLUDES(lock_);

  // ---- While it runs ----
  // One buffer as the producer delivers it: converted, measured, and queued for recognition.
  void deliver(const PcmBuffer& buffer) CAPTION_EXCLUDES(lock_, meterLock_);
  void notePath(const CaptionAudioPathEvent& event) CAPTION_EXCLUDES(lock_);
  // One watchdog tick: the level event and the silence rule.
  void tick() CAPTION_EXCLUDES(lock_);
  // Whether new terms can be taken: the analyzer exists and recognition has not been asked to end.
  bool acceptsTerms() CAPTION_EXCLUDES(lock_);
  // New terms for the analyzer, applied by the recognition thread between two buffers. Only the
  // latest request waits: one it replaces is answered at once, as applied and replaced; the one
  // waiting when the session ends is answered then.
  void setTerms(std::vector<std::string> terms, TermsReply reply) CAPTION_EXCLUDES(lock_);

  // ---- The end ----
  // Stops the producer (no new audio arrives after a delivery already under way).
  void stopAudio() CAPTION_EXCLUDES(lock_);
  // Recognition ends: audio not yet recognised is dropped, and the thread closes the utterance in
  // progress and ends. Returns the milliseconds of audio dropped.
  int64_t finishRecognition() CAPTION_EXCLUDES(lock_);
  // True when the recognition thread has ended (or never started) within the limit.
  bool waitEnded(std::chrono::milliseconds limit) CAPTION_EXCLUDES(lock_);
  // For a start given up or a runtime going away: the start's next step fails, the producer
  // stops, and recognition ends at once without closing the utterance.
  void abandon() CAPTION_EXCLUDES(lock_);
  bool abandoned() CAPTION_EXCLUDES(lock_);
  // No event of the session goes out any more; terms still waiting are answered. Then the
  // producer, the analyzer, the queue and the thread are let go (a thread still running keeps
  // what it uses and ends by itself).
  void close() CAPTION_EXCLUDES(lock_);

  // ---- Reading ----
  struct Snapshot {
    CaptionState audioState = CaptionState::running;  // running, noAudio or error
    std::optional<int64_t> lastSpeechAtMs;
    std::optional<double> levelDb;
  };
  Snapshot snapshot(int64_t nowMs) CAPTION_EXCLUDES(lock_);
  struct Figures {
    int64_t finals = 0;
    int64_t droppedVolatiles = 0;
  };
  Figures figures() CAPTION_EXCLUDES(lock_);
  int64_t buffersFed() CAPTION_EXCLUDES(lock_);
  int convertersMade() const { return convertersMade_.load(); }

 private:
  struct PendingTerms {
    std::vector<std::string> terms;
    TermsReply reply;
  };

  int64_t nowMs() const { return setup_.clock(); }
  // The recognition thread.
  void recognize(std::stop_token stop, const std::shared_ptr<speech::SpeechAnalyzer>& analyzer,
                 const std::shared_ptr<CaptionAudioQueue>& queue) CAPTION_EXCLUDES(lock_);
  void applyPendingTerms(speech::SpeechAnalyzer& analyzer) CAPTION_EXCLUDES(lock_);
  // Results placed on the session's timeline: the analyzer's times moved on by offsetMs, the
  // audio it was never given.
  void emit(const std::vector<speech::SpeechResult>& results, int64_t offsetMs)
      CAPTION_EXCLUDES(lock_);
  void recognizerFailed(const std::string& description) CAPTION_EXCLUDES(lock_);
  // Applies a path event under lock_; the state to report, if any.
  std::optional<CaptionAudioPathMachine::Emit> applyPath(const CaptionAudioPathEvent& event)
      CAPTION_REQUIRES(lock_);
  void raisePath(const CaptionAudioPathEvent& event, const CaptionAudioPathMachine::Emit& emit);
  std::shared_ptr<CaptionAudioQueue> queue() CAPTION_EXCLUDES(lock_);

  const Setup setup_;
  std::stop_source startCancel_;
  std::atomic<int> convertersMade_{0};

  CaptionMutex lock_;
  bool abandoned_ CAPTION_GUARDED_BY(lock_) = false;
  bool finishing_ CAPTION_GUARDED_BY(lock_) = false;
  bool closed_ CAPTION_GUARDED_BY(lock_) = false;
  bool running_ CAPTION_GUARDED_BY(lock_) = false;  // beginRunning has been called
  std::string locale_ CAPTION_GUARDED_BY(lock_);
  std::shared_ptr<CaptionAudioProducer> producer_ CAPTION_GUARDED_BY(lock_);
  std::shared_ptr<speech::SpeechAnalyzer> analyzer_ CAPTION_GUARDED_BY(lock_);
  std::shared_ptr<CaptionAudioQueue> queue_ CAPTION_GUARDED_BY(lock_);
  std::shared_ptr<CaptionSessionThread> thread_ CAPTION_GUARDED_BY(lock_);
  CaptionState audioState_ CAPTION_GUARDED_BY(lock_) = CaptionState::running;
  CaptionSilenceWatchdog watchdog_ CAPTION_GUARDED_BY(lock_){0};
  CaptionLevelTracker levels_ CAPTION_GUARDED_BY(lock_);
  CaptionAudioPathMachine path_ CAPTION_GUARDED_BY(lock_);
  std::vector<CaptionAudioPathEvent> pendingPath_ CAPTION_GUARDED_BY(lock_);
  std::vector<std::pair<CaptionAudioPathEvent, CaptionAudioPathMachine::Emit>> heldBack_
      CAPTION_GUARDED_BY(lock_);
  int64_t buffersFed_ CAPTION_GUARDED_BY(lock_) = 0;
  bool loggedUnmeasurableLevel_ CAPTION_GUARDED_BY(lock_) = false;
  CaptionSegmentSequencer sequencer_ CAPTION_GUARDED_BY(lock_);
  std::optional<PendingTerms> pendingTerms_ CAPTION_GUARDED_BY(lock_);

  // The delivery side: conversion, level readings and the audio timeline.
  CaptionMutex meterLock_;
  std::optional<CaptionAudioConverter> converter_ CAPTION_GUARDED_BY(meterLock_);
  std::optional<CaptionLevelWindows> windows_ CAPTION_GUARDED_BY(meterLock_);
  int64_t framesDelivered_ CAPTION_GUARDED_BY(meterLock_) = 0;

  // The gate the recognition thread waits at until open().
  CaptionMutex gateMutex_;
  std::condition_variable_any gate_;
  bool opened_ CAPTION_GUARDED_BY(gateMutex_) = false;
};

}  // namespace quorvel

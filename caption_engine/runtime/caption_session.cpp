#include "caption_engine/runtime/caption_session.h"

#include <cmath>
#include <cstdio>

#include "caption_engine/levels/caption_audio_level.h"
#include "caption_engine/logic/caption_utterance_bound.h"
#include "caption_engine/logic/caption_words.h"

namespace quorvel {

namespace {

// Milliseconds of a time in seconds, halves away from zero; nothing when not representable.
std::optional<int64_t> milliseconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || std::fabs(ms) >= 9.0e18) return std::nullopt;
  return static_cast<int64_t>(std::llround(ms));
}

// A final's timed words in milliseconds, placed on its emission; words whose times cannot be
// represented are left out.
std::vector<CaptionWord> emittedWords(const std::vector<speech::SpeechWord>& words,
                                      const CaptionEmission& emission) {
  std::vector<CaptionWord> out;
  out.reserve(words.size());
  for (const speech::SpeechWord& w : words) {
    const std::optional<int64_t> startMs = milliseconds(w.startSeconds);
    const std::optional<int64_t> endMs = milliseconds(w.startSeconds + w.durationSeconds);
    if (startMs && endMs) out.push_back(CaptionWord{w.text, *startMs, *endMs});
  }
  return CaptionWords::placed(std::move(out), emission.tStartMs, emission.tEndMs);
}

std::string noAudioReason() {
  return "no speech above " +
         std::to_string(static_cast<int64_t>(CaptionSilenceWatchdog::thresholdDb)) + " dBFS for " +
         std::to_string(CaptionSilenceWatchdog::holdMs / 1000) + "s";
}

// Milliseconds of the timeline after `frames` frames at `rate`.
int64_t timelineMs(int64_t frames, double rate) {
  return rate > 0 ? static_cast<int64_t>(std::llround(static_cast<double>(frames) * 1000.0 / rate))
                  : 0;
}

}  // namespace

CaptionSession::CaptionSession(Setup setup) : setup_(std::move(setup)) {}

CaptionSession::~CaptionSession() = default;

// ---- Bring-up -------------------------------------------------------------------------------

bool CaptionSession::adoptProducer(std::shared_ptr<CaptionAudioProducer> producer) {
  {
    CaptionMutexLock lock(lock_);
    if (!abandoned_) {
      producer_ = std::move(producer);
      return true;
    }
  }
  producer->stop();
  return false;
}

bool CaptionSession::attach(std::shared_ptr<speech::SpeechAnalyzer> analyzer, AudioFormat format,
                            std::string locale, bool holdProducerBack) {
  {
    CaptionMutexLock meter(meterLock_);
    converter_.emplace(format);
  }
  auto queue = std::make_shared<CaptionAudioQueue>(
      holdProducerBack ? CaptionAudioQueue::WhenFull::wait : CaptionAudioQueue::WhenFull::skip,
      holdProducerBack ? holdBackMs : setup_.backlogLimitMs);
  {
    CaptionMutexLock lock(lock_);
    if (abandoned_) return false;
    analyzer_ = analyzer;
    queue_ = queue;
    locale_ = std::move(locale);
  }
  // The thread holds the session until it ends; it waits at the gate until open(). It counts as
  // running from here until its body has returned.
  ++*setup_.threadsRunning;
  std::shared_ptr<CaptionSessionThread> thread;
  try {
    thread = std::make_shared<CaptionSessionThread>(
        [self = shared_from_this(), analyzer, queue](std::stop_token stop) {
          struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
          } leave{*self->setup_.threadsRunning};
          self->recognize(stop, analyzer, queue);
        });
  } catch (...) {
    --*setup_.threadsRunning;
    throw;
  }
  bool given = false;
  {
    CaptionMutexLock lock(lock_);
    if (!abandoned_) {
      thread_ = thread;
      given = true;
    }
  }
  if (!given) {
    thread->cancel();
    queue->cancel();
  }
  return given;
}

void CaptionSession::startAudio() {
  std::shared_ptr<CaptionAudioProducer> producer;
  std::shared_ptr<CaptionAudioQueue> queue;
  {
    CaptionMutexLock lock(lock_);
    producer = producer_;
    queue = queue_;
  }
  if (!producer || !queue) return;
  std::weak_ptr<CaptionSession> weak = weak_from_this();
  // The end of a file closes the utterance in progress, after the last buffer, and is told.
  producer->setOnEnded([queue](int64_t audioMs) { queue->pushBreak(audioMs); });
  producer->start(
      [weak](const PcmBuffer& buffer) {
        if (auto self = weak.lock()) self->deliver(buffer);
      },
      [weak](const CaptionAudioPathEvent& event) {
        if (auto self = weak.lock()) self->notePath(event);
      },
      [events = setup_.events](const std::string& line) { events.raiseLog(line); });
}

void CaptionSession::beginRunning(int64_t startedAtMs) {
  CaptionMutexLock lock(lock_);
  running_ = true;
  audioState_ = CaptionState::running;
  watchdog_ = CaptionSilenceWatchdog(startedAtMs);
  for (const CaptionAudioPathEvent& event : std::exchange(pendingPath_, {})) {
    if (auto emit = applyPath(event)) heldBack_.emplace_back(event, *emit);
  }
}

void CaptionSession::open() {
  std::vector<std::pair<CaptionAudioPathEvent, CaptionAudioPathMachine::Emit>> early;
  {
    CaptionMutexLock lock(lock_);
    early.swap(heldBack_);
  }
  for (const auto& [event, emit] : early) raisePath(event, emit);
  {
    CaptionMutexLock gate(gateMutex_);
    opened_ = true;
  }
  gate_.notify_all();
}

// ---- Arrival --------------------------------------------------------------------------------

void CaptionSession::deliver(const PcmBuffer& buffer) {
  std::shared_ptr<CaptionAudioQueue> queue;
  {
    CaptionMutexLock lock(lock_);
    if (closed_ || finishing_ || abandoned_ || !queue_) return;  // no longer accepting audio
    queue = queue_;
  }
  std::optional<PcmBuffer> converted;
  std::optional<double> level;
  std::vector<CaptionLevelReading> readings;
  int64_t startMs = 0;
  int64_t endMs = 0;
  std::optional<std::string> noConverter;
  {
    CaptionMutexLock meter(meterLock_);
    if (!converter_) return;
    CaptionAudioConverter::Result result = converter_->convert(buffer);
    convertersMade_.store(converter_->contextsMade());
    if (result.status == CaptionAudioConverter::Status::noConverter) {
      noConverter = "[captions] no converter " + buffer.format().description() + " \u2192 " +
                    converter_->target().description();
    } else if (result.status == CaptionAudioConverter::Status::converted && result.buffer &&
               result.buffer->frameLength() > 0) {
      converted = std::move(result.buffer);
      const double rate = converted->format().sampleRate;
      level = CaptionAudioLevel::rmsDb(*converted);
      // The band analysis runs here, under the delivery side's own lock only.
      if (!windows_ || windows_->sampleRate() != rate) {
        windows_.emplace(rate, CaptionLevelReadings::perSecond, true);
      }
      readings = CaptionAudioLevel::readings(*converted, *windows_);
      startMs = timelineMs(framesDelivered_, rate);
      framesDelivered_ += converted->frameLength();
      endMs = timelineMs(framesDelivered_, rate);
    }
  }
  if (noConverter) {
    setup_.events.raiseLog(*noConverter);
    return;
  }
  // A buffer that cannot be converted, or converts to nothing, is dropped without a trace.
  if (!converted) return;
  const int64_t now = nowMs();
  {
    CaptionMutexLock lock(lock_);
    if (closed_) return;
    buffersFed_ += 1;
    if (level) levels_.note(*level, now);
  }
  for (const CaptionLevelReading& r : readings) setup_.events.raiseUiLevel(sessionId(), r);
  queue->push(CaptionAudioQueue::Audio{std::move(*converted), level, startMs, endMs});
}

// ---- Path, tick, terms ----------------------------------------------------------------------

std::optional<CaptionAudioPathMachine::Emit> CaptionSession::applyPath(
    const CaptionAudioPathEvent& event) {
  std::optional<CaptionAudioPathMachine::Emit> emit = path_.apply(event, audioState_);
  if (!emit) return std::nullopt;
  audioState_ = emit->state;
  if (std::holds_alternative<CaptionAudioPathEvent::Resumed>(event.value())) {
    watchdog_ = CaptionSilenceWatchdog(nowMs());
  }
  return emit;
}

void CaptionSession::raisePath(const CaptionAudioPathEvent& event,
                               const CaptionAudioPathMachine::Emit& emit) {
  setup_.events.raiseState(emit.state, sessionId(), emit.reason, std::nullopt);
  // Audio stops here for now: what was heard so far is settled as a final.
  if (std::holds_alternative<CaptionAudioPathEvent::Held>(event.value())) {
    if (auto q = queue()) q->pushBreak();
  }
}

void CaptionSession::notePath(const CaptionAudioPathEvent& event) {
  std::optional<CaptionAudioPathMachine::Emit> emit;
  {
    CaptionMutexLock lock(lock_);
    if (closed_ || abandoned_) return;
    if (!running_) {
      pendingPath_.push_back(event);  // applied once the session runs
      return;
    }
    emit = applyPath(event);
  }
  if (emit) raisePath(event, *emit);
}

void CaptionSession::tick() {
  const int64_t now = nowMs();
  std::optional<double> level;
  bool logUnreadable = false;
  std::optional<CaptionState> moved;
  double judged = CaptionLevelTracker::silentFloorDb;
  {
    CaptionMutexLock lock(lock_);
    if (closed_ || !running_) return;
    // No level events and no silence moves after an error.
    if (audioState_ != CaptionState::running && audioState_ != CaptionState::noAudio) return;
    if (levels_.lastDb) {
      level = now - levels_.lastAtMs <= CaptionLevelTracker::staleAfterMs
                  ? *levels_.lastDb
                  : CaptionLevelTracker::silentFloorDb;
    }
    // The silence rule is suspended while the audio path holds.
    if (!path_.silencesWatchdog()) {
      if (!levels_.canJudgeSilence(buffersFed_)) {
        logUnreadable = !loggedUnmeasurableLevel_;
        loggedUnmeasurableLevel_ = true;
      } else {
        judged = levels_.level(now);
        switch (watchdog_.note(judged, now)) {
          case CaptionSilenceWatchdog::Transition::none:
            break;
          case CaptionSilenceWatchdog::Transition::toNoAudio:
            moved = audioState_ = CaptionState::noAudio;
            break;
          case CaptionSilenceWatchdog::Transition::toRunning:
            moved = audioState_ = CaptionState::running;
            break;
        }
      }
    }
  }
  if (level) setup_.events.raiseLevel(sessionId(), *level);
  if (logUnreadable) {
    setup_.events.raiseLog(
        "[captions] input level is unreadable in this analyzer format \u2014 the silence watchdog "
        "is standing down for this session");
  }
  if (moved) {
    setup_.events.raiseState(
        *moved, sessionId(),
        *moved == CaptionState::running ? std::string("speech resumed") : noAudioReason(), judged);
  }
}

bool CaptionSession::acceptsTerms() {
  CaptionMutexLock lock(lock_);
  return analyzer_ && !abandoned_;
}

void CaptionSession::setTerms(std::vector<std::string> terms, TermsReply reply) {
  TermsReply answered;
  std::shared_ptr<CaptionAudioQueue> queue;
  {
    CaptionMutexLock lock(lock_);
    if (closed_ || finishing_ || abandoned_) {
      // The session is ending: nothing is left for the terms to apply to.
      answered = std::move(reply);
    } else {
      if (pendingTerms_) answered = std::move(pendingTerms_->reply);
      pendingTerms_ = PendingTerms{std::move(terms), std::move(reply)};
      queue = queue_;
    }
  }
  if (answered) answered(CaptionRuntimeOutcome<CaptionRuntimeVoid>::ok({}));
  if (queue) queue->interrupt();
}

void CaptionSession::applyPendingTerms(speech::SpeechAnalyzer& analyzer) {
  std::optional<PendingTerms> pending;
  {
    CaptionMutexLock lock(lock_);
    if (finishing_ || closed_) return;  // answered when the session closes
    pending.swap(pendingTerms_);
  }
  if (!pending) return;
  try {
    analyzer.setContext(pending->terms);
  } catch (const std::exception& e) {
    pending->reply(CaptionRuntimeOutcome<CaptionRuntimeVoid>::failed(CaptionRuntimeFailure(
        CaptionRuntimeErrorCode::internal, std::string("setContext failed: ") + e.what(),
        std::nullopt, CaptionState::error, false)));
    return;
  }
  setup_.events.raiseLog("[captions] context set: " + std::to_string(pending->terms.size()) +
                         " terms");
  if (auto note = analyzer.contextNote()) setup_.events.raiseLog("[captions] " + *note);
  pending->reply(CaptionRuntimeOutcome<CaptionRuntimeVoid>::ok({}));
}

// ---- Recognition ----------------------------------------------------------------------------

void CaptionSession::recognize(std::stop_token stop,
                               const std::shared_ptr<speech::SpeechAnalyzer>& analyzer,
                               const std::shared_ptr<CaptionAudioQueue>& queue) {
  {
    CaptionMutexLock gate(gateMutex_);
    if (!gateMutex_.wait(gate_, stop, [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { return opened_; })) {
      return;
    }
  }
  bool failed = false;
  // Utterances are bounded here, for every recognizer: the rule sees each buffer's level as it
  // was measured on arrival, and whether words are being heard (a volatile since the last final).
  CaptionUtteranceBound bound;
  bool hearing = false;
  int64_t heardToMs = 0;  // the end of the last buffer recognised
  int64_t skippedMs = 0;  // audio of the timeline the analyzer was never given
  // Runs one recognizer step; a failure ends recognition for the session (the audio is still
  // measured as it arrives) and is reported once.
  auto step = [&](auto&& call) {
    if (failed) return;
    std::vector<speech::SpeechResult> results;
    try {
      results = call();
    } catch (const std::exception& e) {
      failed = true;
      setup_.events.raiseLog(std::string("[captions] results stream error: ") + e.what());
      if (!stop.stop_requested()) recognizerFailed(e.what());
      return;
    }
    for (const speech::SpeechResult& r : results) {
      if (r.isFinal) {
        hearing = false;
        bound.ended(heardToMs);
      } else if (r.text.find_first_not_of(" \t\n") != std::string::npos) {
        hearing = true;
      }
    }
    if (!stop.stop_requested()) emit(results, skippedMs);
  };
  // Where the audio breaks off, the utterance in progress ends.
  auto endUtterance = [&] {
    step([&] { return analyzer->endUtterance(); });
    hearing = false;
    bound.ended(heardToMs);
  };

  while (std::optional<CaptionAudioQueue::Item> item = queue->pop()) {
    if (stop.stop_requested()) return;
    if (std::holds_alternative<CaptionAudioQueue::Interrupted>(*item)) {
      applyPendingTerms(*analyzer);
      continue;
    }
    if (const auto* mark = std::get_if<CaptionAudioQueue::BreakMark>(&*item)) {
      endUtterance();
      if (mark->sourceEndedMs && !stop.stop_requested()) {
        bool live;
        {
          CaptionMutexLock lock(lock_);
          live = !closed_;
        }
        if (live) setup_.events.raiseSourceEnded(sessionId(), *mark->sourceEndedMs);
      }
      continue;
    }
    if (const auto* skip = std::get_if<CaptionAudioQueue::SkipMark>(&*item)) {
      endUtterance();
      // What follows is heard from the present on; its times stay those of the session's audio.
      skippedMs += skip->toMs - skip->fromMs;
      char line[160];
      std::snprintf(line, sizeof line,
                    "[captions] recognition fell behind: skipped %.1fs of audio (%.1fs to %.1fs)",
                    static_cast<double>(skip->toMs - skip->fromMs) / 1000.0,
                    static_cast<double>(skip->fromMs) / 1000.0,
                    static_cast<double>(skip->toMs) / 1000.0);
      bool live;
      {
        CaptionMutexLock lock(lock_);
        live = !closed_;
      }
      if (live) {
        setup_.events.raiseLog(line);
        setup_.events.raiseAudioSkipped(sessionId(), skip->fromMs, skip->toMs);
      }
      continue;
    }
    const auto& audio = std::get<CaptionAudioQueue::Audio>(*item);
    heardToMs = audio.endMs;
    step([&] { return analyzer->analyze(audio.buffer); });
    if (bound.note(audio.endMs, audio.levelDb, hearing)) {
      step([&] { return analyzer->endUtterance(); });
      hearing = false;
    }
  }
  if (stop.stop_requested() || failed) return;
  // The input is finished: what the recognizer still holds comes out now.
  std::vector<speech::SpeechResult> results;
  try {
    results = analyzer->finish();
  } catch (const std::exception& e) {
    setup_.events.raiseLog(std::string("[captions] finalize failed: ") + e.what());
    return;
  }
  if (!stop.stop_requested()) emit(results, skippedMs);
}

void CaptionSession::emit(const std::vector<speech::SpeechResult>& results, int64_t offsetMs) {
  const double offsetSeconds = static_cast<double>(offsetMs) / 1000.0;
  for (speech::SpeechResult result : results) {
    result.rangeStartSeconds += offsetSeconds;
    for (speech::SpeechWord& w : result.words) w.startSeconds += offsetSeconds;
    const std::optional<int64_t> startMs = milliseconds(result.rangeStartSeconds);
    const std::optional<int64_t> endMs =
        milliseconds(result.rangeStartSeconds + result.rangeDurationSeconds);
    // A result without a usable time range cannot be placed on the session's timeline.
    if (!startMs || !endMs) continue;
    const int64_t now = nowMs();
    std::optional<CaptionEmission> emission;
    std::string locale;
    {
      CaptionMutexLock lock(lock_);
      // Results of a session that has been closed (a stop gave up waiting for them) are dropped.
      if (closed_) return;
      emission = sequencer_.admit(result.isFinal, *startMs, *endMs, result.text, now);
      locale = locale_;
    }
    if (emission && emission->isFinal() && !result.words.empty()) {
      emission->words = emittedWords(result.words, *emission);
    }
    if (emission) setup_.events.raiseSegment(sessionId(), *emission, locale);
  }
}

void CaptionSession::recognizerFailed(const std::string& description) {
  {
    CaptionMutexLock lock(lock_);
    if (closed_) return;
    audioState_ = CaptionState::error;
  }
  setup_.events.raiseState(CaptionState::error, sessionId(),
                           "transcriber results stream failed: " + description, std::nullopt);
}

// ---- The end --------------------------------------------------------------------------------

std::shared_ptr<CaptionAudioQueue> CaptionSession::queue() {
  CaptionMutexLock lock(lock_);
  return queue_;
}

void CaptionSession::stopAudio() {
  std::shared_ptr<CaptionAudioProducer> producer;
  {
    CaptionMutexLock lock(lock_);
    producer = producer_;
  }
  if (producer) producer->stop();
}

int64_t CaptionSession::finishRecognition() {
  std::shared_ptr<CaptionAudioQueue> queue;
  {
    CaptionMutexLock lock(lock_);
    finishing_ = true;
    queue = queue_;
  }
  // A producer held back on a full queue goes on (and ends: the producer was stopped first).
  return queue ? queue->cancel() : 0;
}

bool CaptionSession::waitEnded(std::chrono::milliseconds limit) {
  std::shared_ptr<CaptionSessionThread> thread;
  {
    CaptionMutexLock lock(lock_);
    thread = thread_;
  }
  if (!thread || thread->waitEnded(limit)) return true;
  // Whatever the session still recognizes is dropped; the thread ends when its recognizer does.
  thread->cancel();
  return false;
}

void CaptionSession::abandon() {
  startCancel_.request_stop();
  std::shared_ptr<CaptionAudioProducer> producer;
  std::shared_ptr<CaptionAudioQueue> queue;
  std::shared_ptr<CaptionSessionThread> thread;
  {
    CaptionMutexLock lock(lock_);
    abandoned_ = true;
    producer = producer_;
    queue = queue_;
    thread = thread_;
  }
  if (producer) producer->stop();
  if (thread) thread->cancel();
  if (queue) queue->cancel();
  {
    CaptionMutexLock gate(gateMutex_);
  }
  gate_.notify_all();
}

bool CaptionSession::abandoned() {
  CaptionMutexLock lock(lock_);
  return abandoned_;
}

void CaptionSession::close() {
  std::optional<PendingTerms> pending;
  std::shared_ptr<CaptionAudioProducer> producer;
  std::shared_ptr<speech::SpeechAnalyzer> analyzer;
  std::shared_ptr<CaptionAudioQueue> queue;
  std::shared_ptr<CaptionSessionThread> thread;
  {
    CaptionMutexLock lock(lock_);
    closed_ = true;
    finishing_ = true;
    pending.swap(pendingTerms_);
    producer = std::move(producer_);
    analyzer = std::move(analyzer_);
    queue = std::move(queue_);
    thread = std::move(thread_);
  }
  if (queue) queue->cancel();
  if (pending) pending->reply(CaptionRuntimeOutcome<CaptionRuntimeVoid>::ok({}));
  // Released here, outside the lock: releasing a producer or a model may wait for a thread of
  // its own.
  producer.reset();
  thread.reset();
  analyzer.reset();
}

CaptionSession::Snapshot CaptionSession::snapshot(int64_t nowMs) {
  CaptionMutexLock lock(lock_);
  Snapshot s;
  s.audioState = audioState_;
  s.lastSpeechAtMs = watchdog_.lastSpeechAtMs();
  s.levelDb = levels_.reported(nowMs);
  return s;
}

CaptionSession::Figures CaptionSession::figures() {
  CaptionMutexLock lock(lock_);
  return Figures{sequencer_.finals(), sequencer_.droppedVolatiles()};
}

int64_t CaptionSession::buffersFed() {
  CaptionMutexLock lock(lock_);
  return buffersFed_;
}

}  // namespace quorvel

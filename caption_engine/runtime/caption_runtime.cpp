// Session start and bring-up, stop, context updates, status, and the calls the runtime hands on
// to its session (audio, path events, the watchdog tick).
#include <malloc.h>

#include <cmath>

#include "caption_engine/audio/caption_audio_error.h"
#include "caption_engine/audio/file_audio_producer.h"
#include "caption_engine/logic/caption_terms.h"
#include "caption_engine/runtime/caption_runtime_impl.h"

namespace quorvel {

namespace {

// How long a start waits for its "starting" state to reach the host before it returns, so that
// no reply to a later command can come before it.
constexpr std::chrono::milliseconds kStartingDeliveryLimit{2000};

std::string yesNo(bool b) { return b ? "true" : "false"; }

CaptionRuntimeFailure startFailed(std::string message) {
  return CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsStartFailed, std::move(message),
                               std::nullopt, CaptionState::error, false);
}

Json localeContext(const std::string& reason, const std::string& locale) {
  Json c = Json::object();
  c["reason"] = reason;
  c["locale"] = locale;
  return c;
}

// An audio source that could not be opened, as the host is told.
CaptionRuntimeFailure audioUnavailable(const CaptionAudioError& e) {
  std::optional<Json> context;
  if (!e.context.empty()) {
    context = Json::object();
    for (const auto& [key, value] : e.context) (*context)[key] = value;
  }
  return CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsAudioUnavailable, e.what(),
                               std::move(context), CaptionState::error, false);
}

// A start that a stop ended before the session was running.
CaptionRuntimeFailure startCancelled(const std::string& sessionId) {
  Json c = Json::object();
  c["reason"] = "stopped";
  c["sessionId"] = sessionId;
  return CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsStartFailed,
                               "caption session " + sessionId + " was stopped while starting", c,
                               CaptionState::stopped, false);
}

// Callbacks that post each call to the event queue, where the host's own callbacks run.
CaptionRuntimeEvents postingEvents(const CaptionRuntimeEvents& host,
                                   const std::shared_ptr<CaptionEventQueue>& queue) {
  CaptionRuntimeEvents e;
  e.state = [host, queue](CaptionState s, const std::optional<std::string>& sid,
                          const std::optional<std::string>& reason, std::optional<double> level) {
    queue->post([host, s, sid, reason, level] { host.raiseState(s, sid, reason, level); });
  };
  e.level = [host, queue](const std::string& sid, double db) {
    queue->post([host, sid, db] { host.raiseLevel(sid, db); });
  };
  e.assetProgress = [host, queue](const std::string& locale, double fraction, bool done,
                                  const std::optional<std::string>& error) {
    queue->post([host, locale, fraction, done, error] {
      host.raiseAssetProgress(locale, fraction, done, error);
    });
  };
  e.segment = [host, queue](const std::string& sid, const CaptionEmission& emission,
                            const std::string& locale) {
    queue->post([host, sid, emission, locale] { host.raiseSegment(sid, emission, locale); });
  };
  e.log = [host, queue](const std::string& line) {
    queue->post([host, line] { host.raiseLog(line); });
  };
  e.uiLevel = [host, queue](const std::string& sid, const CaptionLevelReading& reading) {
    queue->post([host, sid, reading] { host.raiseUiLevel(sid, reading); });
  };
  e.sourceEnded = [host, queue](const std::string& sid, int64_t audioMs) {
    queue->post([host, sid, audioMs] { host.raiseSourceEnded(sid, audioMs); });
  };
  e.audioSkipped = [host, queue](const std::string& sid, int64_t fromMs, int64_t toMs) {
    queue->post([host, sid, fromMs, toMs] { host.raiseAudioSkipped(sid, fromMs, toMs); });
  };
  return e;
}

std::string seconds1(int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

std::shared_ptr<CaptionRuntime> CaptionRuntime::make(
    CaptionRuntimeEvents events, std::shared_ptr<CaptionAudioPlatform> platform,
    std::shared_ptr<speech::SpeechService> service) {
  return CaptionRuntimeImpl::create(std::move(events), std::move(platform), std::move(service), {});
}

std::shared_ptr<CaptionRuntimeImpl> CaptionRuntimeImpl::create(
    CaptionRuntimeEvents events, std::shared_ptr<CaptionAudioPlatform> platform,
    std::shared_ptr<speech::SpeechService> service, Options options) {
  return std::shared_ptr<CaptionRuntimeImpl>(new CaptionRuntimeImpl(
      std::move(events), std::move(platform), std::move(service), std::move(options)));
}

CaptionRuntimeImpl::CaptionRuntimeImpl(CaptionRuntimeEvents events,
                                       std::shared_ptr<CaptionAudioPlatform> platform,
                                       std::shared_ptr<speech::SpeechService> service,
                                       Options options)
    : hostEvents_(std::move(events)),
      eventQueue_(std::make_shared<CaptionEventQueue>()),
      events_(postingEvents(hostEvents_, eventQueue_)),
      platform_(std::move(platform)),
      service_(std::move(service)),
      caps_(CaptionCapabilitiesCache::forService(service_)),
      clock_(options.clock ? options.clock : std::function<int64_t()>(captionNowMs)),
      options_(std::move(options)),
      watchdogQueue_(options_.manualWatchdog) {}

CaptionRuntimeImpl::~CaptionRuntimeImpl() { shutDown(); }

// The session stops first: the timer is cancelled, the producer stopped (a capture stream leaves
// the sound server at once) and recognition abandoned; the recognition thread, which never runs
// host code, is waited for within a bound. Callbacks not yet delivered are dropped, and the event
// thread ends by itself; it is never waited for. A start still being brought up finds its session
// abandoned at its next step.
void CaptionRuntimeImpl::shutDown() {
  std::shared_ptr<CaptionSession> session;
  std::shared_ptr<CaptionRepeatingTimer> timer;
  {
    CaptionMutexLock lock(stateLock_);
    if (shutDown_) return;
    shutDown_ = true;
    if (busy_) session = session_;
    timer = std::move(levelTimer_);
  }
  eventQueue_->close();
  if (timer) timer->cancel();
  if (session) {
    session->abandon();
    session->waitEnded(options_.teardownLimit);
    session->close();
  }
}

void CaptionRuntimeImpl::onWorkers(
    CaptionWorkers& workers, std::function<void(const std::shared_ptr<CaptionRuntimeImpl>&)> task) {
  workers.post([weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(self);
  });
}

// ---- Start ----------------------------------------------------------------------------------

void CaptionRuntimeImpl::start(const CaptionsStartRequest& request,
                               Completion<CaptionRuntimeStartResult> completion) {
  std::shared_ptr<CaptionSession> session;
  {
    CaptionMutexLock lock(stateLock_);
    if (busy_) {
      const std::optional<std::string> current = sessionId_;
      lock.unlock();
      Json context = Json::object();
      context["reason"] = "busy";
      context["sessionId"] = current ? Json(*current) : Json(nullptr);
      completion(CaptionRuntimeOutcome<CaptionRuntimeStartResult>::failed(
          CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsStartFailed,
                                "a caption session is already running (" +
                                    current.value_or("unknown") + ") \u2014 stop it first",
                                context, CaptionState::running, false)));
      return;
    }
    CaptionSession::Setup setup;
    setup.serial = ++serial_;
    setup.sessionId = request.sessionId;
    setup.events = events_;
    setup.clock = clock_;
    setup.startReply =
        std::make_shared<CaptionSession::StartReply>(queued(std::move(completion)));
    setup.threadsRunning = sessionThreads_;
    setup.backlogLimitMs = options_.backlogLimit.count();
    session = std::make_shared<CaptionSession>(std::move(setup));
    busy_ = true;
    sessionId_ = request.sessionId;
    locale_ = request.locale;
    startedAtMs_.reset();
    endedAtMs_.reset();
    wireState_ = CaptionState::starting;
    session_ = session;
    startingSerial_ = session->serial();
    stopRequestedSerial_.reset();
    stoppingSerial_.reset();
  }
  events_.raiseState(CaptionState::starting, request.sessionId, std::nullopt, std::nullopt);
  // The host sees "starting" before any reply to a command that comes after this one: replies
  // that are written at once (a refusal, a status) would otherwise overtake it on its way through
  // the event queue. A host callback that holds the event thread for longer only delays this.
  flushEvents(kStartingDeliveryLimit);
  onWorkers(sessionWorkers_, [request, session](const std::shared_ptr<CaptionRuntimeImpl>& self) {
    self->runStart(request, session);
  });
}

void CaptionRuntimeImpl::runStart(const CaptionsStartRequest& request,
                                  const std::shared_ptr<CaptionSession>& session) {
  const std::string& sid = request.sessionId;
  const uint64_t serial = session->serial();
  std::optional<CaptionRuntimeFailure> failure;
  BringUpResult up{0, {}};
  try {
    up = bringUp(request, session);
  } catch (const CaptionRuntimeFailure& f) {
    failure = f;
  } catch (const std::exception& e) {
    failure = startFailed(std::string("caption start failed: ") + e.what());
  } catch (...) {
    failure = startFailed("caption start failed: unknown error");
  }

  if (!failure) {
    if (std::shared_ptr<CaptionRepeatingTimer> timer =
            markRunning(serial, up.startedAtMs, up.locale)) {
      session->beginRunning(up.startedAtMs);
      if (auto completion = session->startReply()->take()) {
        completion(CaptionRuntimeOutcome<CaptionRuntimeStartResult>::ok(
            CaptionRuntimeStartResult{up.locale, up.startedAtMs}));
      }
      events_.raiseState(CaptionState::running, sid, std::nullopt, std::nullopt);
      // What the session heard or lost while starting comes only now, after its running state.
      session->open();
      timer->start();
      endStartTask(serial);
      return;
    }
    failure = startCancelled(sid);
  }

  session->abandon();
  if (!session->waitEnded(options_.resultsDrainLimit)) {
    events_.raiseLog("[captions] session thread of " + sid +
                     " did not end after its start failed; leaving it behind");
  }
  session->close();
  // A stop that gave this start up has answered for it already.
  if (!markStartFailed(serial, failure->state)) return;
  events_.raiseState(failure->state, sid, failure->message, std::nullopt);
  events_.raiseLog("[captions] start failed: " + failure->message);
  if (auto completion = session->startReply()->take()) {
    completion(CaptionRuntimeOutcome<CaptionRuntimeStartResult>::failed(*failure));
  }
  endStartTask(serial);
}

void CaptionRuntimeImpl::checkNotCancelled(CaptionSession& session) {
  bool cancelled;
  {
    CaptionMutexLock lock(stateLock_);
    cancelled = stopRequestedSerial_ == session.serial() || startingSerial_ != session.serial() ||
                shutDown_;
  }
  if (cancelled || session.abandoned()) throw startCancelled(session.sessionId());
}

CaptionRuntimeImpl::BringUpResult CaptionRuntimeImpl::bringUp(
    const CaptionsStartRequest& request, const std::shared_ptr<CaptionSession>& session) {
  const std::string& sid = request.sessionId;

  // The producer; a file is opened directly, devices through the platform.
  const CaptionAudioSource::File* file = request.source.asFile();
  std::shared_ptr<CaptionAudioProducer> producer;
  try {
    producer = file ? std::make_shared<FileAudioProducer>(file->path, file->paced,
                                                          session->startCancelled())
                    : platform_->makeProducer(request.source);
  } catch (const CaptionAudioError& e) {
    // An open abandoned because of the stop is the stop's doing, not the file's.
    if (session->startCancelled().stop_requested()) throw startCancelled(sid);
    throw audioUnavailable(e);
  }
  if (!session->adoptProducer(producer)) throw startCancelled(sid);
  checkNotCancelled(*session);

  const std::optional<std::string> resolved = resolveLocale(request.locale);
  if (!resolved) {
    throw CaptionRuntimeFailure(
        CaptionRuntimeErrorCode::captionsModelMissing,
        "locale " + request.locale + " is not one SpeechTranscriber supports on " + "this Mac",
        localeContext("unsupported_locale", request.locale), CaptionState::modelMissing, false);
  }
  const std::string locale = *resolved;

  speech::TranscriberOptions options;
  options.etiquetteReplacements = request.profanityFilter;
  options.volatileResults = true;
  options.fastResults = request.fast;
  options.audioTimeRange = true;
  std::shared_ptr<speech::SpeechTranscriber> transcriber =
      service_->makeTranscriber(locale, options);

  if (!isInstalled(locale)) {
    if (!request.installIfMissing) {
      throw CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsModelMissing,
                                  "the on-device model for " + locale +
                                      " is not installed (pass installIfMissing to download it)",
                                  localeContext("not_installed", locale),
                                  CaptionState::modelMissing, false);
    }
    // A stop of this start, or a newer start, cancels the download under way.
    installAssets(*transcriber, locale, [this, session] {
      bool cancelled;
      {
        CaptionMutexLock lock(stateLock_);
        cancelled = stopRequestedSerial_ == session->serial() ||
                    startingSerial_ != session->serial() || shutDown_;
      }
      return cancelled || session->abandoned();
    });
  }
  checkNotCancelled(*session);

  std::shared_ptr<speech::SpeechAnalyzer> analyzer;
  try {
    analyzer = service_->makeAnalyzer(transcriber);
  } catch (const speech::SpeechModelMissingError& e) {
    throw CaptionRuntimeFailure(CaptionRuntimeErrorCode::captionsModelMissing, e.what(),
                                localeContext("not_installed", locale), CaptionState::modelMissing,
                                false);
  }
  checkNotCancelled(*session);
  if (!request.terms.empty()) {
    try {
      analyzer->setContext(request.terms);
      if (auto note = analyzer->contextNote()) events_.raiseLog("[captions] " + *note);
    } catch (const std::exception& e) {
      events_.raiseLog(std::string("[captions] setContext at start failed: ") + e.what());
    }
  }

  const std::optional<AudioFormat> format = analyzer->bestAvailableAudioFormat();
  if (!format) throw startFailed("no compatible analyzer audio format on this Mac");

  // A file read as fast as it decodes waits for the recognizer; capture and a paced file, which
  // must never be held up, skip what the recognizer cannot keep up with.
  if (!session->attach(analyzer, *format, locale, file && !file->paced)) {
    throw startCancelled(sid);
  }
  checkNotCancelled(*session);

  try {
    analyzer->start();
  } catch (const CaptionRuntimeFailure&) {
    throw;
  } catch (const std::exception& e) {
    throw startFailed(std::string("SpeechAnalyzer refused to start: ") + e.what());
  }
  checkNotCancelled(*session);

  const int64_t startedAtMs = nowMs();
  try {
    session->startAudio();
  } catch (const CaptionAudioError& e) {
    throw audioUnavailable(e);
  }

  events_.raiseLog(
      "[captions] session " + sid + " running: locale=" + locale + " fast=" + yesNo(request.fast) +
      " terms=" + std::to_string(request.terms.size()) +
      " profanityFilter=" + yesNo(request.profanityFilter) + " format=" + format->description());
  return {startedAtMs, locale};
}

std::shared_ptr<CaptionRepeatingTimer> CaptionRuntimeImpl::markRunning(
    uint64_t serial, int64_t startedAtMs, const std::string& locale) {
  // The timer is stored in the same step that marks the session running, so a stop that follows
  // always finds it and cancels it.
  std::weak_ptr<CaptionRuntimeImpl> weak = weak_from_this();
  std::shared_ptr<CaptionRepeatingTimer> timer = watchdogQueue_.makeTimer(watchdogPeriod, [weak] {
    if (auto self = weak.lock()) self->tickWatchdog();
  });
  std::shared_ptr<CaptionRepeatingTimer> previous;
  {
    CaptionMutexLock lock(stateLock_);
    if (stopRequestedSerial_ == serial || startingSerial_ != serial || shutDown_) return nullptr;
    startedAtMs_ = startedAtMs;
    locale_ = locale;
    wireState_ = CaptionState::running;
    previous = std::exchange(levelTimer_, timer);
  }
  if (previous) previous->cancel();
  return timer;
}

bool CaptionRuntimeImpl::markStartFailed(uint64_t serial, CaptionState state) {
  const int64_t now = nowMs();
  CaptionMutexLock lock(stateLock_);
  if (startingSerial_ != serial) return false;
  busy_ = false;
  wireState_ = state;
  endedAtMs_ = now;
  stateChanged_.notify_all();
  return true;
}

void CaptionRuntimeImpl::endStartTask(uint64_t serial) {
  CaptionMutexLock lock(stateLock_);
  if (startingSerial_ == serial) startingSerial_.reset();
  if (stopRequestedSerial_ == serial) stopRequestedSerial_.reset();
  stateChanged_.notify_all();
}

// ---- Stop -----------------------------------------------------------------------------------

CaptionRuntimeStopResult CaptionRuntimeImpl::idleStopResult(
    const std::optional<std::string>& requested) {
  if (requested && requested != sessionId_) return {0, 0};
  return {session_ ? session_->figures().finals : 0,
          CaptionStatusMapping::seconds(startedAtMs_, endedAtMs_, nowMs())};
}

void CaptionRuntimeImpl::stop(std::optional<std::string> sessionId,
                              Completion<CaptionRuntimeStopResult> completion) {
  CaptionMutexLock lock(stateLock_);
  if (busy_ && sessionId_) {
    const std::string current = *sessionId_;
    if (!sessionId || *sessionId == current) {
      const uint64_t serial = serial_;
      // Two stops of one session tear it down once: a stop that comes while another is under
      // way waits for the first one's figures, without a task of its own.
      stopWaiters_.emplace_back(serial, queued(std::move(completion)));
      if (stoppingSerial_ == serial) return;
      stoppingSerial_ = serial;
      // A session still starting is told at once, so bring-up stops at its next step.
      std::shared_ptr<CaptionSession> starting;
      if (startingSerial_ == serial) {
        stopRequestedSerial_ = serial;
        starting = session_;
      }
      lock.unlock();
      if (starting) starting->cancelStart();
      onWorkers(sessionWorkers_, [current, serial](const std::shared_ptr<CaptionRuntimeImpl>& self) {
        self->runStop(current, serial);
      });
      return;
    }
    lock.unlock();
    Json context = Json::object();
    context["sessionId"] = current;
    completion(CaptionRuntimeOutcome<CaptionRuntimeStopResult>::failed(CaptionRuntimeFailure(
        CaptionRuntimeErrorCode::badRequest,
        "captionsStop names " + *sessionId + " but " + current + " is the running session", context,
        CaptionState::error, false)));
    return;
  }
  const CaptionRuntimeStopResult result = idleStopResult(sessionId);
  lock.unlock();
  completion(CaptionRuntimeOutcome<CaptionRuntimeStopResult>::ok(result));
}

bool CaptionRuntimeImpl::giveUpStart(const std::string& sessionId, uint64_t serial) {
  const CaptionRuntimeFailure failure = startCancelled(sessionId);
  std::shared_ptr<CaptionSession> session;
  std::vector<StopCompletion> waiters;
  CaptionRuntimeStopResult result;
  {
    CaptionMutexLock lock(stateLock_);
    if (startingSerial_ != serial) return false;  // it ended after all
    // From here on the start can no longer mark the session running or failed.
    startingSerial_.reset();
    stopRequestedSerial_.reset();
    stoppingSerial_.reset();
    session = session_;
    busy_ = false;
    wireState_ = failure.state;
    endedAtMs_ = nowMs();
    waiters = takeStopWaiters(serial);
    result = idleStopResult(sessionId);
    stateChanged_.notify_all();
  }
  // Whatever the start has made so far is stopped here; what it makes later, it stops itself.
  if (session) session->abandon();
  events_.raiseState(failure.state, sessionId, failure.message, std::nullopt);
  events_.raiseLog("[captions] start failed: " + failure.message);
  if (session) {
    if (auto completion = session->startReply()->take()) {
      completion(CaptionRuntimeOutcome<CaptionRuntimeStartResult>::failed(failure));
    }
  }
  for (const StopCompletion& waiter : waiters) {
    waiter(CaptionRuntimeOutcome<CaptionRuntimeStopResult>::ok(result));
  }
  return true;
}

void CaptionRuntimeImpl::runStop(const std::string& current, uint64_t serial) {
  bool startEnded;
  {
    CaptionMutexLock lock(stateLock_);
    // A start still in flight finishes first: cancelled at its next step, or already running.
    startEnded = stateLock_.waitUntil(
        stateChanged_, std::chrono::steady_clock::now() + options_.startWaitLimit,
        [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { return startingSerial_ != serial; });
  }
  if (!startEnded && giveUpStart(current, serial)) return;

  std::shared_ptr<CaptionSession> session;
  {
    CaptionMutexLock lock(stateLock_);
    if (!(busy_ && serial_ == serial)) {
      // The start failed meanwhile (a cancelled start among them): nothing is left to tear down.
      // (A later session may hold the runtime by now; the stops of this one are answered.)
      std::vector<StopCompletion> waiters = takeStopWaiters(serial);
      if (stoppingSerial_ == serial) stoppingSerial_.reset();
      const CaptionRuntimeStopResult result =
          serial_ == serial ? idleStopResult(current) : CaptionRuntimeStopResult{0, 0};
      lock.unlock();
      for (const StopCompletion& waiter : waiters) {
        waiter(CaptionRuntimeOutcome<CaptionRuntimeStopResult>::ok(result));
      }
      return;
    }
    session = session_;
  }

  if (session) {
    stopProducers(*session);
    // What was recognised so far is kept; audio still waiting for the recognizer is not.
    if (const int64_t skippedMs = session->finishRecognition(); skippedMs > 0) {
      events_.raiseLog("[captions] session " + current + " stopped recognising with " +
                       seconds1(skippedMs) + " of audio not yet recognised; it was skipped");
    }
    if (!session->waitEnded(options_.resultsDrainLimit)) {
      const int64_t limitMs = options_.resultsDrainLimit.count();
      const std::string limit = limitMs % 1000 == 0 ? std::to_string(limitMs / 1000) + "s"
                                                    : std::to_string(limitMs) + "ms";
      events_.raiseLog("[captions] results of " + current + " did not end within " + limit +
                       " of the stop; stopping without them");
    }
  }
  std::vector<StopCompletion> waiters;
  const StopFigures figures = markStopped(nowMs(), serial, session, waiters);
  if (session) session->close();
  events_.raiseState(CaptionState::stopped, current, std::nullopt, std::nullopt);
  events_.raiseLog("[captions] session " + current + " stopped: " + std::to_string(figures.finals) +
                   " finals, " + std::to_string(figures.seconds) + "s, " +
                   std::to_string(figures.dropped) + " volatiles coalesced");
  for (const StopCompletion& waiter : waiters) {
    waiter(CaptionRuntimeOutcome<CaptionRuntimeStopResult>::ok(
        CaptionRuntimeStopResult{figures.finals, figures.seconds}));
  }
  // A session's model lives on threads of its own, so the allocator keeps what it freed in
  // per-thread pools; without handing it back, a long-lived helper grows by a model's worth of
  // memory with every session.
  malloc_trim(0);
}

void CaptionRuntimeImpl::stopProducers(CaptionSession& session) {
  std::shared_ptr<CaptionRepeatingTimer> timer;
  {
    CaptionMutexLock lock(stateLock_);
    if (serial_ == session.serial()) timer = std::move(levelTimer_);
  }
  if (timer) timer->cancel();
  session.stopAudio();
}

CaptionRuntimeImpl::StopFigures CaptionRuntimeImpl::markStopped(
    int64_t endedAtMs, uint64_t serial, const std::shared_ptr<CaptionSession>& session,
    std::vector<StopCompletion>& waiters) {
  StopFigures f;
  if (session) {
    const CaptionSession::Figures figures = session->figures();
    f.finals = figures.finals;
    f.dropped = figures.droppedVolatiles;
  }
  CaptionMutexLock lock(stateLock_);
  endedAtMs_ = endedAtMs;
  wireState_ = CaptionState::stopped;
  busy_ = false;
  stoppingSerial_.reset();
  waiters = takeStopWaiters(serial);
  f.seconds = CaptionStatusMapping::seconds(startedAtMs_, endedAtMs, endedAtMs);
  stateChanged_.notify_all();
  return f;
}

std::vector<CaptionRuntimeImpl::StopCompletion> CaptionRuntimeImpl::takeStopWaiters(
    uint64_t serial) {
  std::vector<StopCompletion> taken;
  std::erase_if(stopWaiters_, [&](std::pair<uint64_t, StopCompletion>& waiter) {
    if (waiter.first != serial) return false;
    taken.push_back(std::move(waiter.second));
    return true;
  });
  return taken;
}

std::shared_ptr<CaptionSession> CaptionRuntimeImpl::busySession() {
  CaptionMutexLock lock(stateLock_);
  return busy_ ? session_ : nullptr;
}

// ---- Context and status ---------------------------------------------------------------------

void CaptionRuntimeImpl::setContext(std::string sessionId, std::vector<std::string> terms,
                                    Completion<CaptionRuntimeVoid> completion) {
  std::optional<std::string> current;
  std::shared_ptr<CaptionSession> session;
  {
    CaptionMutexLock lock(stateLock_);
    current = sessionId_;
    if (busy_ && sessionId_ && *sessionId_ == sessionId) session = session_;
  }
  if (!session || !session->acceptsTerms()) {
    completion(CaptionRuntimeOutcome<CaptionRuntimeVoid>::failed(
        CaptionRuntimeFailure(CaptionRuntimeErrorCode::badRequest,
                              "captionsSetContext names " + sessionId +
                                  " but the running session is " + current.value_or("none"),
                              std::nullopt, CaptionState::error, false)));
    return;
  }
  session->setTerms(CaptionTerms::normalise(terms), queued(std::move(completion)));
}

CaptionRuntimeStatus CaptionRuntimeImpl::status() {
  CaptionRuntimeStatus s;
  s.nowMs = nowMs();
  std::shared_ptr<CaptionSession> session;
  {
    CaptionMutexLock lock(stateLock_);
    s.state = wireState_;
    s.sessionId = sessionId_;
    s.locale = locale_;
    s.startedAtMs = startedAtMs_;
    s.endedAtMs = endedAtMs_;
    session = session_;
  }
  if (session) {
    const CaptionSession::Snapshot snap = session->snapshot(s.nowMs);
    // While the session runs, it tells running, waiting for audio and failed apart.
    if (s.state == CaptionState::running) s.state = snap.audioState;
    s.lastSpeechAtMs = snap.lastSpeechAtMs;
    s.levelDb = snap.levelDb;
  }
  return s;
}

// ---- What the session is handed -------------------------------------------------------------

void CaptionRuntimeImpl::ingest(const PcmBuffer& buffer) {
  if (std::shared_ptr<CaptionSession> session = busySession()) session->deliver(buffer);
}

void CaptionRuntimeImpl::notePath(const CaptionAudioPathEvent& event,
                                  const std::string& sessionId) {
  std::shared_ptr<CaptionSession> session = busySession();
  if (session && session->sessionId() == sessionId) session->notePath(event);
}

void CaptionRuntimeImpl::tickWatchdog() {
  std::shared_ptr<CaptionSession> session;
  {
    CaptionMutexLock lock(stateLock_);
    // No level events while starting, and none once stopped.
    if (!busy_ || wireState_ != CaptionState::running) return;
    session = session_;
  }
  if (session) session->tick();
}

// ---- Test hooks -----------------------------------------------------------------------------

bool CaptionRuntimeImpl::fireWatchdogTimer() {
  std::shared_ptr<CaptionRepeatingTimer> timer;
  {
    CaptionMutexLock lock(stateLock_);
    timer = levelTimer_;
  }
  return timer && timer->fire();
}

int CaptionRuntimeImpl::converterContextsMade() {
  std::shared_ptr<CaptionSession> session = busySession();
  return session ? session->convertersMade() : 0;
}

int64_t CaptionRuntimeImpl::buffersFed() {
  std::shared_ptr<CaptionSession> session = busySession();
  return session ? session->buffersFed() : 0;
}

bool CaptionRuntimeImpl::flushEvents(std::chrono::milliseconds limit) {
  struct Mark {
    CaptionMutex m;
    std::condition_variable cv;
    bool done CAPTION_GUARDED_BY(m) = false;
    bool isDone() {
      CaptionMutexLock lock(m);
      return done;
    }
  };
  auto mark = std::make_shared<Mark>();
  eventQueue_->post([mark] {
    CaptionMutexLock lock(mark->m);
    mark->done = true;
    mark->cv.notify_all();
  });
  // From inside a callback the queue is delivered here instead.
  if (CaptionEventQueue::deliverWhileWaiting([&] { return mark->isDone(); })) return true;
  CaptionMutexLock lock(mark->m);
  return mark->m.waitUntil(mark->cv, std::chrono::steady_clock::now() + limit,
                           [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS { return mark->done; });
}

}  // namespace quorvel

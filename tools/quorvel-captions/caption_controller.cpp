/*
 * Runs one or more caption helper processes, one per slot, and keeps on each a session that
 * matches what is wanted: the source choice, the locale and whether captioning is on. apply is the
 * central step: it works out the feeds the choice needs from the known inputs, adds slots, stops
 * sessions that no longer match, starts wanted ones and closes surplus helpers past slot 0.
 * Callbacks carry the slot index and the helper's generation, and replies also carry the session
 * id; they are dropped when the controller is gone or the slot has moved on. Slot 0's helper alone
 * answers the input list and locale installs and supplies the hello that fills the models. Helpers
 * that exit are restarted under a restart policy, and notices reach the observers through
 * noticesChanged.
 */
#include "caption_controller.h"

#include <glib.h>

#include <algorithm>

namespace quorvel::captions {

namespace {

// A session whose recognition failed is started again after at least this long.
constexpr int64_t kSessionRestartMs = 1000;

// Negative delays become 0, so the timeout fires at the next turn, and very long ones are capped
// at the largest guint.
guint timeoutMs(int64_t ms) { return static_cast<guint>(std::clamp<int64_t>(ms, 0, G_MAXUINT)); }

// A GLib timeout whose callback is a std::function, called once.
guint once(int64_t delayMs, std::function<void()> f) {
  // The function lives on the heap until GLib calls the destroy notify. That happens after it has
  // run, or when the source is removed before it fires.
  auto* heap = new std::function<void()>(std::move(f));
  return g_timeout_add_full(
      G_PRIORITY_DEFAULT, timeoutMs(delayMs),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void removeSource(unsigned& id) {
  // Resetting the id to 0 lets callers test whether a timer is armed.
  if (id) g_source_remove(id);
  id = 0;
}

}  // namespace

// The state of one helper process and the session on it.
struct CaptionController::Slot {
  enum class Session { none, starting, running, stopping };
  std::unique_ptr<CaptionHelperClient> client;
  uint64_t generation = 0;  // which helper of this slot a callback belongs to
  CaptionRestartPolicy policy;         // restarts of the helper
  CaptionRestartPolicy sessionPolicy;  // restarts of a session whose recognition failed
  unsigned restartSource = 0;
  unsigned sessionRestartSource = 0;
  bool gaveUp = false;
  bool closing = false;  // asked to end: its exit is no failure
  std::optional<CaptionFeed> feed;  // what the slot should caption
  Session session = Session::none;
  std::string sessionId;
  std::optional<CaptionFeed> sessionFeed;  // what the session captions
  std::string sessionLocale;
  std::string sessionChoice;  // the source choice it was started for
  // A start that failed is not tried again by itself until something changes; one that failed
  // for its audio is tried again when the inputs change.
  bool blocked = false;
  bool blockedOnAudio = false;

  // Pending timers go with the slot, so none fires for a slot that no longer exists.
  ~Slot() {
    removeSource(restartSource);
    removeSource(sessionRestartSource);
  }
};

namespace {
uint64_t nextGeneration() {
  // A single counter for all slots, so generations never repeat across them. The first is 1, and 0
  // is left as "no helper yet".
  static uint64_t generation = 0;
  return ++generation;
}
}  // namespace

CaptionController::CaptionController(Options options, Observers observers)
    : options_(std::move(options)), observers_(std::move(observers)) {
  // In a call the microphone may hear the others through the speakers.
  transcript_.setEchoSides(kYouSpeaker, kOthersSpeaker);
  // Slot 0 exists from the start and is never removed.
  slots_.push_back(std::make_unique<Slot>());
  slots_[0]->policy = CaptionRestartPolicy(options_.restartLimits);
  spawn(0);
  // Asks for the input list on every interval until the destructor removes the timer.
  inputsSource_ = g_timeout_add(
      timeoutMs(options_.inputsRefreshMs),
      [](gpointer self) -> gboolean {
        static_cast<CaptionController*>(self)->refreshInputs();
        return G_SOURCE_CONTINUE;
      },
      this);
}

CaptionController::~CaptionController() {
  *alive_ = false;
  alive_.reset();
  removeSource(inputsSource_);
  removeSource(noticeSource_);
  removeSource(retireSource_);
  // The helpers' input closes with them: each stops its session and ends by itself.
  slots_.clear();
  retired_.clear();
}

std::string CaptionController::speaker(size_t index) const {
  // A session keeps the speaker it was started for until it has ended, also when the slot is
  // already meant for another (its last finals come with its stop).
  const Slot& s = *slots_[index];
  // Example: slot 1 was "Others" and is now meant for "You", but its session is still stopping.
  // Its last finals stay under "Others".
  if (s.session != Slot::Session::none && s.sessionFeed) return s.sessionFeed->speaker;
  return s.feed ? s.feed->speaker : "";
}

void CaptionController::notify(const std::function<void()>& observer) const {
  if (observer) observer();
}

void CaptionController::spawn(size_t index) {
  Slot& slot = *slots_[index];
  // spawn is also the restart timer's own callback, and that source ends after it, so the id is
  // cleared here.
  slot.restartSource = 0;
  slot.gaveUp = false;
  slot.closing = false;
  const uint64_t generation = nextGeneration();
  slot.generation = generation;
  const std::weak_ptr<bool> alive = alive_;
  // Callbacks of a helper this slot no longer runs (or of a slot that went) are dropped.
  const auto current = [this, alive, index, generation] {
    return !alive.expired() && index < slots_.size() && slots_[index]->generation == generation;
  };
  CaptionHelperClient::Observers o;
  o.onHello = [this, current, index](const CaptionHello& h) {
    if (current()) onHello(index, h);
  };
  o.onEvent = [this, current, index](const CaptionHelperLine& l) {
    if (current()) onEvent(index, l);
  };
  o.onExit = [this, current, index](int status) {
    if (current()) onExit(index, status);
  };
  auto client = std::make_unique<CaptionHelperClient>(options_.helperArgv, std::move(o));
  client->setEchoLog(options_.echoHelperLog);
  std::string error;
  // A helper that cannot be run leaves the slot with no client and gaveUp set, which retry looks
  // for.
  if (!client->start(&error)) {
    slot.gaveUp = true;
    notices_.onCannotStart(speaker(index), "the caption helper cannot be run (" + error + ")",
                           monotonicMs());
    noticesChanged();
    return;
  }
  // Records the start time for the restart policy.
  slot.policy.started(monotonicMs());
  slot.client = std::move(client);
}

void CaptionController::retire(std::unique_ptr<CaptionHelperClient> client) {
  // A client is not destroyed from inside its own callback: it goes at the next turn.
  if (!client) return;
  // Clients retired during one turn are all cleared by a single idle callback.
  retired_.push_back(std::move(client));
  if (!retireSource_) {
    retireSource_ = g_idle_add(
        [](gpointer self) -> gboolean {
          auto* c = static_cast<CaptionController*>(self);
          c->retireSource_ = 0;
          c->retired_.clear();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void CaptionController::onHello(size_t index, const CaptionHello& hello) {
  // Only slot 0's hello sets the shared hello, the models and the first input request.
  if (index == 0) {
    hello_ = hello;
    models_.onHello(hello);
    notify(observers_.onModels);
    if (!hello.supported) notices_.onUnavailable(monotonicMs());
    refreshInputs();
  }
  notices_.onHelperBack(speaker(index), monotonicMs());
  noticesChanged();
  // A helper that has said hello can now take a session, so apply runs again.
  apply();
}

void CaptionController::onEvent(size_t index, const CaptionHelperLine& line) {
  Slot& slot = *slots_[index];
  const std::string who = speaker(index);
  if (const auto* seg = std::get_if<CaptionSegmentNotice>(&line.message)) {
    // Segments from an earlier session on this slot are dropped.
    if (seg->sessionId != slot.sessionId) return;
    const auto admitted = transcript_.admit(who, *seg);
    // A settled segment becomes a history entry, and the observer is given its index.
    if (admitted == CaptionTranscript::Admitted::settled) {
      const size_t at = history_.add(transcript_.settled());
      if (observers_.onHistoryAdded) observers_.onHistoryAdded(at);
    }
    if (admitted != CaptionTranscript::Admitted::ignored) notify(observers_.onCaptions);
    return;
  }
  if (const auto* state = std::get_if<CaptionStateNotice>(&line.message)) {
    if (state->sessionId && *state->sessionId != slot.sessionId) return;
    notices_.onState(who, *state, monotonicMs());
    noticesChanged();
    const std::string reason = state->reason.value_or("");
    // These reasons mean the listed inputs may have changed.
    if (reason == "input_lost" || reason == "media_reset" || reason == "audio_resumed" ||
        reason == "input_fallback" || reason == "input_restored")
      refreshInputs();
    // Only a session that is running is restarted; one still starting or stopping is left alone.
    if (state->state == "error" && slot.session == Slot::Session::running) restartSessionLater(index);
    return;
  }
  if (const auto* skipped = std::get_if<CaptionAudioSkippedNotice>(&line.message)) {
    if (skipped->sessionId != slot.sessionId) return;
    // The notice is given the length of the skipped audio, end minus start.
    notices_.onSkipped(who, skipped->tEndMs - skipped->tStartMs, monotonicMs());
    noticesChanged();
    return;
  }
  if (const auto* progress = std::get_if<CaptionProgressNotice>(&line.message)) {
    // Install progress is not tied to any session, so it is not checked against the session id.
    models_.onProgress(*progress);
    notify(observers_.onModels);
    if (progress->error) {
      notices_.onInstallFailed(progress->locale, *progress->error, monotonicMs());
      noticesChanged();
    }
  }
}

void CaptionController::onExit(size_t index, int status) {
  (void)status;
  Slot& slot = *slots_[index];
  // The client is retired, not destroyed, because this runs inside its own callback.
  retire(std::move(slot.client));
  const std::string who = speaker(index);
  const bool hadSession = slot.session != Slot::Session::none;
  slot.session = Slot::Session::none;
  slot.sessionId.clear();
  if (hadSession) transcript_.sessionEnded(who);
  // An exit that was asked for is no failure. The helper is started again if the slot is wanted
  // once more; otherwise the slot is dropped when it is the last one and not slot 0.
  if (slot.closing) {
    if (slot.feed) spawn(index);  // wanted again while it was ending
    else if (index > 0 && index + 1 == slots_.size()) slots_.pop_back();
    notify(observers_.onCaptioning);
    return;
  }
  // The policy decides whether to restart and after what delay. If it says no, the slot stays down
  // until retry.
  const auto decision = slot.policy.exited(monotonicMs());
  notices_.onHelperExited(who, decision.restart, monotonicMs());
  noticesChanged();
  if (decision.restart) {
    slot.restartSource = once(decision.delayMs, [this, index] { spawn(index); });
  } else {
    slot.gaveUp = true;
  }
  if (hadSession) notify(observers_.onCaptions);
  notify(observers_.onCaptioning);
}

void CaptionController::apply() {
  std::vector<CaptionFeed> wanted;
  bool missing = false;
  if (wanted_) {
    // Only the default input can be captioned without knowing the input list.
    if (!inputsKnown_ && source_.kind != CaptionSourceChoice::Kind::defaultInput) {
      refreshInputs();  // the choice needs the list; this runs again when it comes
      return;
    }
    if (auto feeds = feedsFor(source_, inputs_)) {
      wanted = std::move(*feeds);
    } else {
      // An input of the choice is not listed now. A session already on it holds (the helper
      // reports the input lost and resumes when it is back); none is started without it.
      missing = true;
      // The scan stops at the first slot that does not hold. If slots 0 and 1 both hold, both
      // feeds are kept; if slot 0 does not hold, none is, even when slot 1 does.
      for (const auto& slot : slots_) {
        const bool holds = slot->session != Slot::Session::none && slot->sessionFeed &&
                           slot->sessionChoice == source_.key() && slot->sessionLocale == locale_;
        if (!holds) break;
        wanted.push_back(*slot->sessionFeed);
      }
    }
  }
  // The source is reported missing only when no session is kept on it.
  notices_.onSourceMissing(missing && wanted.empty(), monotonicMs());
  noticesChanged();
  // New slots start their helper at once; their sessions start after the hello arrives and calls
  // apply.
  while (slots_.size() < wanted.size()) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->policy = CaptionRestartPolicy(options_.restartLimits);
    spawn(slots_.size() - 1);
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    std::optional<CaptionFeed> want;
    if (i < wanted.size()) want = wanted[i];
    // A changed feed clears the block, and the old speaker's notices are forgotten unless the
    // speaker stays the same.
    if (slot.feed != want) {
      if (slot.feed && (!want || want->speaker != slot.feed->speaker))
        notices_.forget(slot.feed->speaker);
      slot.feed = want;
      slot.blocked = false;
    }
    // Only running sessions are stopped. A session that is still starting is checked when its
    // reply calls apply.
    const bool stale = !want || slot.sessionFeed != want || slot.sessionLocale != locale_;
    if (slot.session == Slot::Session::running && stale) {
      stopSession(i);
    } else if (slot.session == Slot::Session::none && want && !slot.blocked && !slot.closing &&
               slot.client && slot.client->saidHello() && slot.client->hello()->supported) {
      // A session starts only on a wanted, unblocked slot that is not closing and whose helper
      // said hello with support.
      startSession(i);
    }
  }
  // A second helper with nothing to caption ends.
  for (size_t i = slots_.size(); i-- > 1;) {
    Slot& slot = *slots_[i];
    if (slot.feed || slot.session != Slot::Session::none) continue;
    if (!slot.client) {
      if (i + 1 == slots_.size()) slots_.pop_back();
      continue;
    }
    if (!slot.closing) {
      slot.closing = true;
      // Closing the helper's input lets it end by itself. Its exit then reaches onExit with
      // closing set.
      slot.client->closeInput();
    }
  }
  noticesChanged();
}

void CaptionController::startSession(size_t index) {
  Slot& slot = *slots_[index];
  slot.session = Slot::Session::starting;
  slot.sessionFeed = slot.feed;
  slot.sessionLocale = locale_;
  slot.sessionChoice = source_.key();
  // Ids run "win-1", "win-2", and so on, over all slots, so a reply for an earlier session never
  // matches a later one.
  slot.sessionId = "win-" + std::to_string(++sessionCounter_);
  const std::string who = speaker(index);
  notices_.onStarting(who);
  // Word times make the exported cues start and end with the words, where the helper gives
  // them; a helper that does not ignores the argument.
  const Json args = {{"sessionId", slot.sessionId}, {"locale", locale_}, {"source", slot.feed->source},
                     {"terms", terms_},             {"fast", true},     {"words", true}};
  const std::weak_ptr<bool> alive = alive_;
  const uint64_t generation = slot.generation;
  const std::string sessionId = slot.sessionId;
  slot.client->send(
      "captionsStart", args, options_.startTimeoutMs,
      [this, alive, index, generation, sessionId, who](const CaptionReply& reply) {
        // A reply is used only if the controller, the slot, its helper and this session are all
        // still current.
        if (alive.expired() || index >= slots_.size()) return;
        Slot& s = *slots_[index];
        if (s.generation != generation || s.sessionId != sessionId) return;
        if (reply.ok) {
          s.session = Slot::Session::running;
          // The helper's own start time is preferred; wall time is used when the reply has none or
          // it is not an integer.
          int64_t startedAtMs = wallMs();
          if (reply.result.is_object() && reply.result.contains("startedAtMs") &&
              reply.result["startedAtMs"].is_number_integer())
            startedAtMs = reply.result["startedAtMs"].get<int64_t>();
          transcript_.sessionStarted(who, sessionId, startedAtMs);
          history_.noteStart(startedAtMs);
          notify(observers_.onCaptioning);
          apply();  // the choice may have changed while it started
          return;
        }
        s.session = Slot::Session::none;
        s.sessionId.clear();
        // A timeout kills the helper, and its exit restarts it. If the helper is gone, its exit
        // handles that. Any other failure blocks the slot until something changes.
        if (reply.code == kReplyTimeoutCode) {
          if (s.client) s.client->kill();  // it stopped answering: its exit restarts it
        } else if (reply.code != kHelperGoneCode) {
          s.blocked = true;
          s.blockedOnAudio = reply.code == "CAPTIONS_AUDIO_UNAVAILABLE";
          notices_.onStartFailed(who, reply, s.sessionLocale, monotonicMs());
          noticesChanged();
        }
        notify(observers_.onCaptioning);
      });
  notify(observers_.onCaptioning);
}

void CaptionController::stopSession(size_t index) {
  Slot& slot = *slots_[index];
  slot.session = Slot::Session::stopping;
  const std::weak_ptr<bool> alive = alive_;
  const uint64_t generation = slot.generation;
  const std::string sessionId = slot.sessionId;
  const std::string who = speaker(index);
  slot.client->send(
      "captionsStop", {{"sessionId", sessionId}}, options_.commandTimeoutMs,
      [this, alive, index, generation, sessionId, who](const CaptionReply& reply) {
        if (alive.expired() || index >= slots_.size()) return;
        Slot& s = *slots_[index];
        if (s.generation != generation || s.sessionId != sessionId) return;
        // On a timeout the session is left stopping; the kill's exit clears it.
        if (reply.code == kReplyTimeoutCode && s.client) {
          s.client->kill();
          return;
        }
        s.session = Slot::Session::none;
        s.sessionId.clear();
        // The session's last finals have arrived with the stop, so its transcript side is ended
        // here.
        transcript_.sessionEnded(who);
        notify(observers_.onCaptions);
        notify(observers_.onCaptioning);
        apply();
      });
}

void CaptionController::restartSessionLater(size_t index) {
  Slot& slot = *slots_[index];
  // Only one session restart is pending per slot at a time.
  if (slot.sessionRestartSource) return;
  const auto decision = slot.sessionPolicy.exited(monotonicMs());
  if (!decision.restart) {
    notices_.onCannotStart(speaker(index), "recognition keeps failing", monotonicMs());
    noticesChanged();
    return;
  }
  const uint64_t generation = slot.generation;
  slot.sessionRestartSource =
      once(std::max(decision.delayMs, kSessionRestartMs), [this, index, generation] {
        Slot& s = *slots_[index];
        s.sessionRestartSource = 0;
        // Nothing happens if the slot's helper was replaced or the session stopped meanwhile.
        if (s.generation != generation || s.session != Slot::Session::running) return;
        s.sessionPolicy.started(monotonicMs());
        // The stop's reply starts it again (apply() finds it stopped and still wanted).
        stopSession(index);
      });
}

void CaptionController::setSource(const CaptionSourceChoice& source) {
  if (source == source_) return;
  source_ = source;
  // A start that failed under the old choice may work under the new one, so every block is lifted.
  for (auto& slot : slots_) slot->blocked = false;
  apply();
}

void CaptionController::setLocale(const std::string& locale) {
  if (locale == locale_) return;
  locale_ = locale;
  for (auto& slot : slots_) slot->blocked = false;
  apply();
}

void CaptionController::setTerms(std::vector<std::string> terms) {
  if (terms == terms_) return;
  terms_ = std::move(terms);
  for (const auto& slot : slots_) {
    // Only running sessions are sent the new terms, and the reply is not awaited.
    if (slot->session != Slot::Session::running || !slot->client) continue;
    slot->client->send("captionsSetContext", {{"sessionId", slot->sessionId}, {"terms", terms_}},
                       options_.commandTimeoutMs, nullptr);
  }
}

void CaptionController::startCaptions() {
  wanted_ = true;
  for (auto& slot : slots_) slot->blocked = false;
  notify(observers_.onCaptioning);
  apply();
}

void CaptionController::stopCaptions() {
  wanted_ = false;
  notify(observers_.onCaptioning);
  apply();
}

size_t CaptionController::runningSessions() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto& s) {
    return s->session == Slot::Session::running;
  }));
}

size_t CaptionController::wantedSessions() const {
  if (!wanted_) return 0;
  // Counts the slots that have a feed, whether or not a session runs on them.
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->feed.has_value(); }));
}

void CaptionController::retry() {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = *slots_[i];
    slot.blocked = false;
    slot.policy.reset();
    slot.sessionPolicy.reset();
    // Only slots that gave up and have neither a client nor a pending restart are started again.
    if (slot.gaveUp && !slot.client && !slot.restartSource) {
      notices_.forget(speaker(i));
      spawn(i);
    }
  }
  noticesChanged();
  // Turns captioning on and runs apply, which starts sessions on the unblocked slots.
  startCaptions();
}

void CaptionController::refreshInputs() {
  Slot& first = *slots_[0];
  // One request at a time, and only once slot 0's helper has said hello. Its hello calls this
  // again.
  if (inputsAsked_ || !first.client || !first.client->saidHello()) return;
  inputsAsked_ = true;
  const std::weak_ptr<bool> alive = alive_;
  first.client->send(
      "captionsAudioInputs", nullptr, options_.commandTimeoutMs,
      [this, alive](const CaptionReply& reply) {
        if (alive.expired()) return;
        inputsAsked_ = false;
        if (!reply.ok) {
          // A helper that stopped answering is killed, and its exit restarts it.
          if (reply.code == kReplyTimeoutCode && slots_[0]->client) slots_[0]->client->kill();
          return;
        }
        std::vector<CaptionInput> inputs = parseInputs(reply.result);
        // The first answer always counts as a change, even when the list is empty.
        const bool changed = !inputsKnown_ || inputs != inputs_;
        inputsKnown_ = true;
        if (!changed) return;
        inputs_ = std::move(inputs);
        // An input that came (back) may be the one a start could not open.
        for (auto& slot : slots_) {
          if (slot->blockedOnAudio) slot->blocked = false;
        }
        notify(observers_.onInputs);
        apply();
      });
}

void CaptionController::installLocale(const std::string& locale) {
  Slot& first = *slots_[0];
  if (!first.client || !first.client->running()) return;
  models_.onInstallRequested(locale);
  notify(observers_.onModels);
  const std::weak_ptr<bool> alive = alive_;
  first.client->send(
      "captionsInstallLocale", {{"locale", locale}}, 0,
      [this, alive, locale](const CaptionReply& reply) {
        if (alive.expired()) return;
        // Counts as installed only when the reply is an object whose "installed" is true.
        const bool installed = reply.ok && reply.result.is_object() &&
                               reply.result.value("installed", false);
        std::optional<std::string> error;
        if (!reply.ok) error = reply.message;
        else if (!installed) error = "the model could not be installed";
        models_.onInstallFinished(locale, installed, error);
        notify(observers_.onModels);
        if (error) {
          notices_.onInstallFailed(locale, *error, monotonicMs());
          noticesChanged();
        }
        // Installing the chosen locale may unblock starts that failed for want of it.
        if (installed && locale == locale_) {
          for (auto& slot : slots_) slot->blocked = false;
          apply();
        }
      });
}

void CaptionController::clearHistory() {
  history_.clear();
  transcript_.clear();
  notify(observers_.onCaptions);
}

std::vector<CaptionNotice> CaptionController::notices() const {
  return notices_.current(monotonicMs());
}

std::vector<pid_t> CaptionController::helperPids() const {
  std::vector<pid_t> out;
  for (const auto& slot : slots_)
    out.push_back(slot->client && slot->client->running() ? slot->client->pid() : -1);
  return out;
}

void CaptionController::noticesChanged() {
  // The revision is compared so that the observers hear only of real changes.
  if (notices_.revision() == noticeRevision_) return;
  noticeRevision_ = notices_.revision();
  armNoticeExpiry();
  notify(observers_.onNotices);
}

void CaptionController::armNoticeExpiry() {
  // A single timer is armed for the nearest expiry, replacing any earlier one.
  removeSource(noticeSource_);
  const auto next = notices_.nextExpiryMs();
  if (!next) return;
  noticeSource_ = once(*next - monotonicMs(), [this] {
    noticeSource_ = 0;
    // When nothing expired yet, the timer is armed again for the next expiry.
    if (notices_.expire(monotonicMs())) noticesChanged();
    else armNoticeExpiry();
  });
}

}  // namespace quorvel::captions

/*
 * Holds the host's observers under lock_ and builds the runtime callbacks that deliver events to
 * them. Each callback captures only a weak pointer to the relay and locks it once per event. It
 * copies the single observer it feeds under lock_ through copy or copyReadingObserver, then calls
 * that copy after the lock is released. The two setters swap in new callbacks under the lock, so
 * the replaced ones are destroyed only after it is released.
 */
#include "caption_engine/api/caption_engine_event_relay.h"

#include <utility>

#include "caption_engine/api/caption_engine_translation.h"

namespace quorvel {

void CaptionEngineEventRelay::setObservers(CaptionEngineObservers observers) {
  CaptionEngineObservers old;
  {
    CaptionMutexLock guard(lock_);
    old = std::exchange(observers_, std::move(observers));
  }
  // The old callbacks (and whatever they captured) are released outside the lock.
}

void CaptionEngineEventRelay::setReadingObserver(CaptionLevelReadingObserver observer) {
  // As in setObservers, the replaced observer is moved into old, which is declared outside the
  // guarded block and so is destroyed at return, after the guard.
  CaptionLevelReadingObserver old;
  {
    CaptionMutexLock guard(lock_);
    old = std::exchange(readingObserver_, std::move(observer));
  }
}

// Picks one member of observers_ by pointer to member, e.g. &CaptionEngineObservers::onLevel, and
// returns a copy of it. A concurrent setObservers can then replace observers_ while the copy is
// being called.
template <class Callback>
Callback CaptionEngineEventRelay::copy(Callback CaptionEngineObservers::*field) {
  CaptionMutexLock guard(lock_);
  return observers_.*field;
}

CaptionLevelReadingObserver CaptionEngineEventRelay::copyReadingObserver() {
  CaptionMutexLock guard(lock_);
  return readingObserver_;
}

CaptionRuntimeEvents CaptionEngineEventRelay::runtimeEvents(
    std::weak_ptr<CaptionEngineEventRelay> weak) {
  CaptionRuntimeEvents events;
  // Each lambda owns its own copy of weak. If lock() fails, the relay is gone and the event is
  // dropped silently.
  events.state = [weak](CaptionState state, const std::optional<std::string>& sessionId,
                        const std::optional<std::string>& reason, std::optional<double> levelDb) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onState);
    // The runtime passes the state first, but CaptionStateEvent orders its fields sessionId,
    // state, reason, levelDb.
    if (observer) observer(CaptionStateEvent{sessionId, state, reason, levelDb});
  };
  events.level = [weak](const std::string& sessionId, double levelDb) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onLevel);
    if (observer) observer(CaptionLevelEvent{sessionId, levelDb});
  };
  events.assetProgress = [weak](const std::string& locale, double fraction, bool done,
                                const std::optional<std::string>& error) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onAssetProgress);
    if (observer) {
      observer(CaptionAssetProgressEvent{locale, fraction, done, error});
    }
  };
  events.segment = [weak](const std::string& sessionId, const CaptionEmission& emission,
                          const std::string& locale) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onSegment);
    // The emission and locale are turned into the segment event by
    // CaptionEngineTranslation::segment before the observer sees them.
    if (observer) observer(CaptionEngineTranslation::segment(sessionId, emission, locale));
  };
  events.log = [weak](const std::string& line) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onLog);
    if (observer) observer(line);
  };
  events.sourceEnded = [weak](const std::string& sessionId, int64_t audioMs) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onSourceEnded);
    if (observer) observer(CaptionSourceEndedEvent{sessionId, audioMs});
  };
  events.audioSkipped = [weak](const std::string& sessionId, int64_t tStartMs, int64_t tEndMs) {
    auto relay = weak.lock();
    if (!relay) return;
    auto observer = relay->copy(&CaptionEngineObservers::onAudioSkipped);
    if (observer) observer(CaptionAudioSkippedEvent{sessionId, tStartMs, tEndMs});
  };
  events.uiLevel = [weak](const std::string& sessionId, const CaptionLevelReading& reading) {
    auto relay = weak.lock();
    if (!relay) return;
    // uiLevel is the only callback fed by readingObserver_ rather than a member of observers_.
    // Only levelDb and bandsDb of the reading are passed on.
    auto observer = relay->copyReadingObserver();
    if (observer) observer(CaptionLevelReadingEvent{sessionId, reading.levelDb, reading.bandsDb});
  };
  return events;
}

}  // namespace quorvel

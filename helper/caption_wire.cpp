/*
 * Builds the JSON dictionaries the helper sends: the acks for start, status, inputs and
 * capabilities, and the payload of each event type. It also keeps a mutex-guarded map of which
 * sessions want per-word timings in their finals. events() ties these together: each runtime
 * callback builds its payload and writes it with Wire::event. The segment callback consults the
 * map, and the state callback drops a session's entry once the session reaches an ended state.
 * wantWords and restoreWords let a start set the flag before the session runs and undo it if the
 * start is refused.
 */
#include "helper/caption_wire.h"

#include <map>

#include "caption_engine/base/caption_mutex.h"
#include "helper/wire.h"

namespace quorvel::helper::CaptionWire {

Json startAck(const CaptionRuntimeStartResult& result) {
  Json d = Json::object();
  d["state"] = "running";
  d["locale"] = result.locale;
  d["startedAtMs"] = result.startedAtMs;
  return d;
}

Json inputs(const std::vector<CaptionAudioInput>& list) {
  Json a = Json::array();
  for (const auto& input : list) {
    Json d = Json::object();
    d["id"] = input.id;
    d["label"] = input.label;
    d["isDefault"] = input.isDefault;
    a.push_back(std::move(d));
  }
  return a;
}

namespace {
// An absent optional becomes JSON null, so the key is still present.
Json optionalString(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
}  // namespace

Json status(const CaptionRuntimeStatus& s) {
  Json d = Json::object();
  d["state"] = std::string(rawValue(s.state));
  d["sessionId"] = optionalString(s.sessionId);
  d["locale"] = optionalString(s.locale);
  // The seconds value is derived by CaptionStatusMapping::seconds from the start, end and current
  // times rather than stored.
  d["seconds"] = CaptionStatusMapping::seconds(s.startedAtMs, s.endedAtMs, s.nowMs);
  d["lastSpeechAtMs"] = s.lastSpeechAtMs ? Json(*s.lastSpeechAtMs) : Json(nullptr);
  d["levelDb"] = s.levelDb ? Json(*s.levelDb) : Json(nullptr);
  return d;
}

Json capabilities(const CaptionRuntimeCapabilities& c) {
  Json d = Json::object();
  d["supported"] = c.supported;
  d["reason"] = optionalString(c.reason);
  d["installedLocales"] = c.installedLocales;
  d["supportedLocales"] = c.supportedLocales;
  return d;
}

Json stateData(CaptionState state, const std::optional<std::string>& sessionId,
               const std::optional<std::string>& reason, std::optional<double> levelDb) {
  Json d = Json::object();
  d["sessionId"] = optionalString(sessionId);
  d["state"] = rawValue(state);
  // Unlike sessionId, which is null when absent, reason and levelDb are left out entirely when not
  // given.
  if (reason) d["reason"] = *reason;
  if (levelDb) d["levelDb"] = *levelDb;
  return d;
}

Json levelData(const std::string& sessionId, double levelDb) {
  Json d = Json::object();
  d["sessionId"] = sessionId;
  d["levelDb"] = levelDb;
  return d;
}

Json assetProgressData(const std::string& locale, double fraction, bool done,
                       const std::optional<std::string>& error) {
  Json d = Json::object();
  d["locale"] = locale;
  d["fraction"] = fraction;
  d["done"] = done;
  if (error) d["error"] = *error;
  return d;
}

namespace {

// The sessions whose finals carry their words. Entries go when their
// session ends, so there are hardly ever more than one or two.
CaptionMutex wordsMutex;
// Each entry maps a session id to the flag its start asked for. wordsWanted treats a missing entry
// and false alike.
std::map<std::string, bool> wordsBySession CAPTION_GUARDED_BY(wordsMutex);

// Stopped, error, modelMissing and unsupported all end a session; the state callback forgets the
// session's words flag on any of them.
bool ended(CaptionState state) {
  return state == CaptionState::stopped || state == CaptionState::error ||
         state == CaptionState::modelMissing || state == CaptionState::unsupported;
}

}  // namespace

// Always overwrites and returns the previous value, or nothing if there was none. For example, a
// session running with true gets a second start with false: the map now holds false and true is
// returned, so restoreWords can put true back.
std::optional<bool> wantWords(const std::string& sessionId, bool wanted) {
  CaptionMutexLock guard(wordsMutex);
  std::optional<bool> before;
  if (auto it = wordsBySession.find(sessionId); it != wordsBySession.end()) before = it->second;
  wordsBySession[sessionId] = wanted;
  return before;
}

void restoreWords(const std::string& sessionId, std::optional<bool> before) {
  CaptionMutexLock guard(wordsMutex);
  // Restoring with nothing erases the entry, which is also how the state callback forgets an ended
  // session.
  if (before) {
    wordsBySession[sessionId] = *before;
  } else {
    wordsBySession.erase(sessionId);
  }
}

bool wordsWanted(const std::string& sessionId) {
  CaptionMutexLock guard(wordsMutex);
  const auto it = wordsBySession.find(sessionId);
  // A session with no entry does not get words.
  return it != wordsBySession.end() && it->second;
}

Json segmentData(const std::string& sessionId, const CaptionEmission& emission,
                 const std::string& locale, bool words) {
  Json d = Json::object();
  d["sessionId"] = sessionId;
  d["seq"] = emission.seq;
  d["kind"] = emission.kind;
  d["tStartMs"] = emission.tStartMs;
  d["tEndMs"] = emission.tEndMs;
  d["text"] = emission.text;
  d["locale"] = locale;
  // Words are attached only to finals. A partial keeps the seven keys even when words are wanted,
  // and a final with no timed words gets an empty array rather than no key.
  if (words && emission.isFinal()) {
    Json list = Json::array();
    for (const CaptionWord& w : emission.words) {
      Json word = Json::object();
      word["text"] = w.text;
      word["tStartMs"] = w.tStartMs;
      word["tEndMs"] = w.tEndMs;
      list.push_back(std::move(word));
    }
    d["words"] = std::move(list);
  }
  return d;
}

Json sourceEndedData(const std::string& sessionId, int64_t audioMs) {
  Json d = Json::object();
  d["sessionId"] = sessionId;
  d["audioMs"] = audioMs;
  return d;
}

Json audioSkippedData(const std::string& sessionId, int64_t tStartMs, int64_t tEndMs) {
  Json d = Json::object();
  d["sessionId"] = sessionId;
  d["tStartMs"] = tStartMs;
  d["tEndMs"] = tEndMs;
  return d;
}

CaptionRuntimeEvents events() {
  // uiLevel is not assigned below, so it keeps what silent() gives it and is never forwarded.
  CaptionRuntimeEvents e = CaptionRuntimeEvents::silent();
  e.state = [](CaptionState state, const std::optional<std::string>& sessionId,
               const std::optional<std::string>& reason, std::optional<double> levelDb) {
    Wire::event("captionState", stateData(state, sessionId, reason, levelDb));
    // The state event goes out before the flag is dropped, and a state without a session id leaves
    // the map untouched.
    if (sessionId && ended(state)) restoreWords(*sessionId, std::nullopt);
  };
  e.level = [](const std::string& sessionId, double levelDb) {
    Wire::event("captionLevel", levelData(sessionId, levelDb));
  };
  e.assetProgress = [](const std::string& locale, double fraction, bool done,
                       const std::optional<std::string>& error) {
    Wire::event("captionAssetProgress", assetProgressData(locale, fraction, done, error));
  };
  e.segment = [](const std::string& sessionId, const CaptionEmission& emission,
                 const std::string& locale) {
    // wordsWanted is read at each segment, so a flag changed by a later start applies from the
    // next final on.
    Wire::event("captionSegment",
                segmentData(sessionId, emission, locale, wordsWanted(sessionId)));
  };
  e.log = [](const std::string& message) { Wire::log(message); };
  e.sourceEnded = [](const std::string& sessionId, int64_t audioMs) {
    Wire::event("captionSourceEnded", sourceEndedData(sessionId, audioMs));
  };
  e.audioSkipped = [](const std::string& sessionId, int64_t tStartMs, int64_t tEndMs) {
    Wire::event("captionAudioSkipped", audioSkippedData(sessionId, tStartMs, tEndMs));
  };
  return e;
}

}  // namespace quorvel::helper::CaptionWire

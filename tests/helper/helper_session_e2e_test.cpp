// Live caption sessions through the helper binary, driven over pipes as a host drives them: real
// recordings through the file producer and through the sound server's virtual microphone, the
// real recognizer, and what comes back on the wire (events, replies, diagnostics). Skipped in a
// build whose hello says captions are not supported.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "helper_harness.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_server_module.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_file.h"

namespace quorvel::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> strings(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

const std::string kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";
const std::string kSystemEnUsModel = "/usr/share/pocketsphinx/model/en-us";

// Bring-up loads a model and a stop lets the recognizer finish what it holds. Sanitizer builds
// are several times slower than Debug, so these waits are generous, but bounded.
constexpr auto kStartWait = 60s;
constexpr auto kStopWait = 120s;
constexpr auto kReplyWait = 30s;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------------------------------------
// Recordings.

// The length of a WAV file's audio.
int64_t wavDurationMs(const std::string& path) {
  const auto wav = support::readWav(path);
  return wav ? wav->durationMs() : 0;
}

// Copies a PCM WAV file with silence appended, so that the recognizer hears the speech end and
// closes its utterance while the session runs.
bool writeWavWithTrailingSilence(const std::string& from, const std::string& to,
                                 int64_t silenceMs) {
  auto wav = support::readWav(from);
  if (!wav) return false;
  wav->appendSilence(silenceMs);
  return support::writeWav(to, *wav);
}

// Lower-case words without punctuation or sentence marks.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w == "<s>" || w == "</s>") continue;
    std::string clean;
    for (char c : w) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
        clean += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (!clean.empty()) out.push_back(clean);
  }
  return out;
}

struct Recording {
  std::string path;
  std::string transcript;
  int64_t durationMs = 0;
};

// One of pocketsphinx-testdata's read-speech recordings (16 kHz mono) with its transcription.
std::optional<Recording> librivox(const std::string& id) {
  Recording r;
  r.path = kLibrivox + "/" + id + ".wav";
  std::ifstream transcription(kLibrivox + "/transcription");
  for (std::string line; std::getline(transcription, line);) {
    if (line.find("(" + id + ")") != std::string::npos)
      r.transcript = line.substr(0, line.find('('));
  }
  r.durationMs = wavDurationMs(r.path);
  if (r.transcript.empty() || r.durationMs <= 0) return std::nullopt;
  return r;
}

// The share of the transcription's words that occur among the words heard.
double overlap(const std::string& transcript, const std::string& heard) {
  const auto want = words(transcript);
  const auto got = words(heard);
  const std::set<std::string> gotSet(got.begin(), got.end());
  size_t found = 0;
  for (const auto& w : want) found += gotSet.count(w);
  return want.empty() ? 0.0 : static_cast<double>(found) / static_cast<double>(want.size());
}

// ---------------------------------------------------------------------------------------------
// Wire messages.

// A member of an object, or null when it is missing (const lookups of a missing key abort).
Json get(const Json& object, const std::string& key) {
  return object.is_object() && object.contains(key) ? object[key] : Json();
}

bool isEvent(const Json& m, const std::string& ev) {
  return m.value("t", "") == "evt" && m.value("ev", "") == ev;
}

bool isSessionEvent(const Json& m, const std::string& ev, const std::string& sessionId) {
  return isEvent(m, ev) && get(get(m, "data"), "sessionId") == sessionId;
}

bool isReply(const Json& m, const std::string& id) {
  return (m.value("t", "") == "ack" || m.value("t", "") == "err") && m.value("id", "") == id;
}

bool isStateEvent(const Json& m, const std::string& sessionId, const std::string& state) {
  return isSessionEvent(m, "captionState", sessionId) && get(m["data"], "state") == state;
}

constexpr size_t npos = static_cast<size_t>(-1);

size_t indexWhere(const std::vector<Json>& ms, const std::function<bool(const Json&)>& match,
                  size_t from = 0) {
  for (size_t i = from; i < ms.size(); ++i) {
    if (match(ms[i])) return i;
  }
  return npos;
}

Json withoutTs(Json m) {
  m.erase("tsMs");
  return m;
}

Json fileSource(const std::string& path, bool paced) {
  return Json{{"kind", "file"}, {"path", path}, {"paced", paced}};
}

Json startCommand(const std::string& id, const std::string& sessionId, const std::string& locale,
                  const Json& source, const Json& extra = Json::object()) {
  Json args{{"sessionId", sessionId}, {"locale", locale}, {"source", source}};
  for (const auto& [k, v] : extra.items()) args[k] = v;
  return Json{{"id", id}, {"op", "captionsStart"}, {"args", args}};
}

Json errReply(const std::string& id, const std::string& code, const std::string& message,
              const std::optional<Json>& context = std::nullopt) {
  Json e{{"t", "err"}, {"id", id}, {"code", code}, {"message", message}, {"retriable", false}};
  if (context) e["context"] = *context;
  return e;
}

Json stateEvent(const std::string& sessionId, const std::string& state,
                const std::optional<std::string>& reason = std::nullopt) {
  Json data{{"sessionId", sessionId}, {"state", state}};
  if (reason) data["reason"] = *reason;
  return Json{{"t", "evt"}, {"ev", "captionState"}, {"data", data}};
}

struct SegmentSummary {
  size_t volatiles = 0;
  size_t finals = 0;
  std::string finalText;  // the finals' text, joined
};

// Checks every captionSegment of one session, in wire order: seven keys, seq counting up from 1
// without gaps, a known kind, an ordered time range inside [0, maxEndMs], trimmed non-empty text
// and the session's locale.

SegmentSummary checkSegments(const std::vector<Json>& ms, const std::string& sessionId,
                             const std::string& locale, int64_t maxEndMs) {
  SegmentSummary s;
  int64_t nextSeq = 1;
  for (const auto& m : ms) {
    if (!isSessionEvent(m, "captionSegment", sessionId)) continue;
    const Json& d = m["data"];
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d.size(), 7u);
    EXPECT_EQ(get(d, "seq"), nextSeq);
    if (get(d, "seq").is_number_integer()) nextSeq = d["seq"].get<int64_t>() + 1;
    const std::string kind = d.value("kind", "");
    EXPECT_TRUE(kind == "volatile" || kind == "final");
    if (!get(d, "tStartMs").is_number_integer() || !get(d, "tEndMs").is_number_integer() ||
        !get(d, "text").is_string()) {
      ADD_FAILURE() << "segment fields of the wrong type";
      continue;
    }
    const int64_t t0 = d["tStartMs"].get<int64_t>();
    const int64_t t1 = d["tEndMs"].get<int64_t>();
    EXPECT_GE(t0, 0);
    EXPECT_LE(t0, t1);
    EXPECT_LE(t1, maxEndMs);
    const std::string text = d["text"].get<std::string>();
    EXPECT_FALSE(text.empty());
    if (!text.empty()) {
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.front())));
      EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
    }
    EXPECT_EQ(get(d, "locale"), locale);
    if (kind == "final") {
      ++s.finals;
      s.finalText += " " + text;
    } else {
      ++s.volatiles;
    }
  }
  return s;
}

bool soundServerRequired() {
  const char* v = std::getenv("QUORVEL_TEST_AUDIO");
  return v && std::string(v) == "1";
}

// ---------------------------------------------------------------------------------------------
// Fixture: helpers started on a private model store, so that installs of one test are not seen
// by another, and checked at the end for clean output streams.

class HelperSessionE2E : public ::testing::Test {
 protected:
  ~HelperSessionE2E() override { helpers_.clear(); }

  void TearDown() override {
    for (const auto& h : helpers_) {
      EXPECT_THAT(h->invalidLines(), IsEmpty());
      // Every diagnostic is ours: a sanitizer report or a stray print would break this.
      for (const auto& line : h->logs()) EXPECT_EQ(line.rfind("[helper.mac] ", 0), 0u) << line;
    }
  }

  // The model store's data directory (XDG_DATA_HOME) and the store inside it.
  std::filesystem::path dataHome() const { return dir_ / "data"; }
  std::filesystem::path store() const { return dataHome() / "quorvel" / "models"; }

  // Names the system's en-US model as another locale in the store's catalog: supported, not
  // installed until something installs it.
  void addCatalogLocale(const std::string& locale) {
    const auto catalog = store() / "catalog";
    std::filesystem::create_directories(catalog);
    std::ofstream(catalog / (locale + ".json"))
        << Json{{"locale", locale}, {"source", kSystemEnUsModel}}.dump();
  }

  // Starts a helper on the private store and waits for its hello and ready line. Returns
  // nothing after a failure, or when its hello says captions are not supported (unsupported_).
  HelperProcess* launch() {
    HelperProcess::Options options;
    options.extraEnv.push_back("XDG_DATA_HOME=" + dataHome().string());
    helpers_.push_back(std::make_unique<HelperProcess>(options));
    HelperProcess& h = *helpers_.back();
    const auto hello = h.waitForEvent("hello", 30s);
    EXPECT_TRUE(hello.has_value());
    EXPECT_TRUE(h.waitForLog("[helper.mac] quorvel caption helper ready", 30s));
    if (!hello) return nullptr;
    hello_ = (*hello)["data"]["captions"];
    unsupported_ = hello_["supported"] != true;
    return unsupported_ ? nullptr : &h;
  }

  // The session's start ack, or nothing (with a failure recorded).
  std::optional<Json> startAndAwait(HelperProcess& h, const Json& command) {
    h.sendLine(command);
    auto reply = h.waitForReply(command["id"].get<std::string>(), kStartWait);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << command.dump();
    if (!reply) return std::nullopt;
    EXPECT_EQ((*reply)["t"], "ack") << reply->dump();
    if ((*reply)["t"] != "ack") return std::nullopt;
    return reply;
  }

  support::TempDir temp_{"quorvel-wire"};
  const std::filesystem::path dir_ = temp_.path();
  std::vector<std::unique_ptr<HelperProcess>> helpers_;
  Json hello_;  // the captions block of the last hello
  bool unsupported_ = false;
};

#define LAUNCH_OR_RETURN(var)                                                          \
  HelperProcess* var##Ptr = launch();                                                  \
  if (unsupported_) GTEST_SKIP() << "this build has no recognizer: " << hello_.dump(); \
  if (!var##Ptr) return;                                                               \
  HelperProcess& var = *var##Ptr

#define RECORDING_OR_SKIP(var, id)                                           \
  const auto var##Opt = librivox(id);                                        \
  if (!var##Opt) GTEST_SKIP() << "pocketsphinx-testdata is missing: " << id; \
  const Recording& var = *var##Opt

// ---------------------------------------------------------------------------------------------
// 1. A paced file session from start to stop.

TEST_F(HelperSessionE2E, PacedFileSessionReportsStatesLevelsSegmentsStatusAndStopFigures) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0890");
  LAUNCH_OR_RETURN(h);
  const std::string sid = "paced-1";
  const size_t mark = h.messageCount();
  const size_t logMark = h.logCount();

  const auto started =
      startAndAwait(h, startCommand("go", sid, "en-US", fileSource(rec.path, true)));
  ASSERT_TRUE(started);
  const Json& result = (*started)["result"];
  ASSERT_EQ(result.size(), 3u) << result;
  EXPECT_EQ(result["state"], "running");
  EXPECT_EQ(result["locale"], "en-US");
  ASSERT_TRUE(result["startedAtMs"].is_number_integer());
  const int64_t startedAtMs = result["startedAtMs"].get<int64_t>();
  EXPECT_NEAR(static_cast<double>(startedAtMs), static_cast<double>(wallMs()), 60'000.0);
  EXPECT_TRUE(h.waitForLogWhere(
      [&](const std::string& l) {
        return l.rfind("[helper.mac] [captions] session " + sid +
                           " running: locale=en-US fast=true terms=0 profanityFilter=false format=",
                       0) == 0;
      },
      kReplyWait, logMark));

  // Status while the session runs, once the level meter has something to say.
  ASSERT_TRUE(h.waitFor([&](const Json& m) { return isSessionEvent(m, "captionLevel", sid); },
                        kReplyWait, mark));
  h.sendLine(Json{{"id", "st1"}, {"op", "captionsStatus"}});
  const auto status = h.waitForReply("st1", kReplyWait);
  ASSERT_TRUE(status);
  {
    const Json& s = (*status)["result"];
    EXPECT_EQ(s.size(), 6u) << s;
    EXPECT_EQ(s["state"], "running");
    EXPECT_EQ(s["sessionId"], sid);
    EXPECT_EQ(s["locale"], "en-US");
    ASSERT_TRUE(s["seconds"].is_number_integer());
    EXPECT_GE(s["seconds"].get<int64_t>(), 0);
    EXPECT_LE(s["seconds"].get<int64_t>(), (wallMs() - startedAtMs) / 1000);
    EXPECT_TRUE(s["lastSpeechAtMs"].is_null() || s["lastSpeechAtMs"].is_number_integer()) << s;
    EXPECT_TRUE(s["levelDb"].is_number()) << s;
  }

  // The paced feed reaches the end of the file no sooner than the recording lasts.
  const auto eof = h.waitForLogWhere(
      [](const std::string& l) {
        return l.rfind("[helper.mac] [captions] file source reached EOF after ", 0) == 0;
      },
      kReplyWait + std::chrono::milliseconds(rec.durationMs), logMark);
  ASSERT_TRUE(eof) << "no EOF line";
  EXPECT_GE(wallMs(), startedAtMs + rec.durationMs - 100) << *eof;
  // A stop skips what has not been recognised yet: a host that wants the whole file waits for
  // the end of the source to be told, which comes after the last words.
  ASSERT_TRUE(h.waitForEvent("captionSourceEnded", kStopWait, mark));

  const int64_t stopSentMs = wallMs();
  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}, {"args", {{"sessionId", sid}}}});
  const auto stopped = h.waitForReply("halt", kStopWait);
  ASSERT_TRUE(stopped);
  ASSERT_EQ((*stopped)["t"], "ack") << stopped->dump();
  const Json& figures = (*stopped)["result"];
  ASSERT_EQ(figures.size(), 2u) << figures;
  ASSERT_TRUE(figures["finals"].is_number_integer() && figures["seconds"].is_number_integer());

  // After the stop, a status and a repeated stop describe the stopped session without events.
  const auto tail =
      h.roundTrip(R"({"id":"st2","op":"captionsStatus"})"
                  "\n"
                  R"({"id":"halt2","op":"captionsStop","args":{"sessionId":"paced-1"}})"
                  "\n",
                  kReplyWait);
  const auto all = h.messages();
  const std::vector<Json> ms(all.begin() + static_cast<long>(mark), all.end());

  // States: starting, then the start ack, then running; stopped before the stop's ack, and no
  // other state in a five-second session.
  const size_t iStarting =
      indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "starting"); });
  const size_t iAck = indexWhere(ms, [](const Json& m) { return isReply(m, "go"); });
  const size_t iRunning =
      indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "running"); });
  const size_t iStopped =
      indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "stopped"); });
  const size_t iStopAck = indexWhere(ms, [](const Json& m) { return isReply(m, "halt"); });
  ASSERT_NE(iStarting, npos);
  ASSERT_NE(iRunning, npos);
  ASSERT_NE(iStopped, npos);
  EXPECT_LT(iStarting, iAck);
  EXPECT_LT(iAck, iRunning);
  EXPECT_LT(iRunning, iStopped);
  EXPECT_LT(iStopped, iStopAck);
  std::vector<Json> states;
  for (const auto& m : ms) {
    if (isEvent(m, "captionState")) states.push_back(withoutTs(m));
  }
  EXPECT_EQ(states, (std::vector<Json>{stateEvent(sid, "starting"), stateEvent(sid, "running"),
                                       stateEvent(sid, "stopped")}));

  // Levels: about five a second while running, only between starting and stopped, in dBFS.
  std::vector<double> levels;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (!isEvent(ms[i], "captionLevel")) continue;
    const Json& d = ms[i]["data"];
    EXPECT_EQ(d.size(), 2u) << d;
    EXPECT_EQ(get(d, "sessionId"), sid);
    ASSERT_TRUE(get(d, "levelDb").is_number()) << d;
    const double db = d["levelDb"].get<double>();
    EXPECT_GE(db, -120.0);
    EXPECT_LE(db, 0.0);
    EXPECT_GT(i, iStarting);
    EXPECT_LT(i, iStopped);
    levels.push_back(db);
  }
  const double runningSeconds = static_cast<double>(ms[iStopped]["tsMs"].get<int64_t>() -
                                                    ms[iRunning]["tsMs"].get<int64_t>()) /
                                1000.0;
  EXPECT_GE(static_cast<double>(levels.size()), 2.0 * runningSeconds) << runningSeconds << " s";
  EXPECT_LE(static_cast<double>(levels.size()), 5.0 * runningSeconds + 4) << runningSeconds << " s";
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), -50.0) << "no speech level";

  // Segments: numbered, inside the recording, all before the stopped event.
  const auto segs = checkSegments(ms, sid, "en-US", rec.durationMs + 100);
  EXPECT_GE(segs.volatiles, 1u);
  EXPECT_GE(segs.finals, 1u);
  const size_t lastSegment = [&] {
    size_t last = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      if (isEvent(ms[i], "captionSegment")) last = i;
    }
    return last;
  }();
  EXPECT_LT(lastSegment, iStopped);
  // The recognizer gets about two words in three right on these recordings; half is a floor
  // that still fails for a session that feeds wrong audio or loses results.
  EXPECT_GE(overlap(rec.transcript, segs.finalText), 0.5)
      << "heard:" << segs.finalText << "\nwanted: " << rec.transcript;

  // Stop figures: the finals sent, and whole seconds from the start to the stop.
  EXPECT_EQ(figures["finals"], segs.finals);
  const int64_t seconds = figures["seconds"].get<int64_t>();
  EXPECT_GE(seconds, rec.durationMs / 1000);
  EXPECT_GE(seconds, (stopSentMs - startedAtMs) / 1000);
  EXPECT_LE(seconds, (ms[iStopped]["tsMs"].get<int64_t>() - startedAtMs) / 1000);
  const std::string stoppedLine = "[helper.mac] [captions] session " + sid +
                                  " stopped: " + std::to_string(segs.finals) + " finals, " +
                                  std::to_string(seconds) + "s, ";
  EXPECT_TRUE(h.waitForLogWhere(
      [&](const std::string& l) {
        return startsWith(l, stoppedLine) && l.ends_with(" volatiles coalesced");
      },
      kReplyWait, logMark))
      << stoppedLine;

  // Nothing of the session comes after its stopped event.
  for (size_t i = iStopped + 1; i < ms.size(); ++i) EXPECT_NE(ms[i]["t"], "evt") << ms[i];
  ASSERT_EQ(tail.out.size(), 2u) << Json(tail.out).dump();
  const Json& after = tail.out[0]["result"];
  EXPECT_EQ(after["state"], "stopped");
  EXPECT_EQ(after["sessionId"], sid);
  EXPECT_EQ(after["locale"], "en-US");
  EXPECT_EQ(after["seconds"], seconds);
  EXPECT_EQ(tail.out[1], (Json{{"t", "ack"}, {"id", "halt2"}, {"result", figures}}));
}

// ---------------------------------------------------------------------------------------------
// 2. Sessions on the sound server's virtual microphone.

TEST_F(HelperSessionE2E, MicrophoneSessionsCaptionWhatIsPlayedIntoTheSink) {
  // The longest recording: the resampled capture path varies a little from run to run, and more
  // words keep the overlap steady.
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  LAUNCH_OR_RETURN(h);
  h.sendLine(Json{{"id", "in"}, {"op", "captionsAudioInputs"}});
  const auto inputs = h.waitForReply("in", kReplyWait);
  ASSERT_TRUE(inputs);
  bool haveMic = false;
  for (const auto& i : (*inputs)["result"]["inputs"]) haveMic |= i["id"] == "ci_mic";
  if (!haveMic) {
    if (soundServerRequired())
      FAIL() << "QUORVEL_TEST_AUDIO=1 but ci_mic is not there: " << inputs->dump();
    GTEST_SKIP() << "no test sound server (start one with scripts/test-audio-server.sh)";
  }

  // One after the other: both would hear everything played into the one sink.
  const std::vector<std::pair<std::string, Json>> sources = {
      {"mic-default", Json{{"kind", "default"}}},
      {"mic-device", Json{{"kind", "device"}, {"uniqueID", "ci_mic"}}},
  };
  for (const auto& entry : sources) {
    const std::string& sid = entry.first;
    const Json& source = entry.second;
    SCOPED_TRACE(sid);
    const size_t mark = h.messageCount();
    const size_t logMark = h.logCount();
    const auto started = startAndAwait(h, startCommand("go-" + sid, sid, "en-US", source));
    ASSERT_TRUE(started);
    const int64_t startedAtMs = (*started)["result"]["startedAtMs"].get<int64_t>();
    EXPECT_TRUE(
        h.waitForLog("[helper.mac] [captions] capturing audio from CI-Mic", kReplyWait, logMark));

    ASSERT_EQ(std::system(("paplay -d ci_sink '" + rec.path + "'").c_str()), 0);
    // paplay returns once the sink has played everything; a level tick a second and a half
    // later comes after the capture has delivered the end of the recording.
    const int64_t playedMs = wallMs();
    ASSERT_TRUE(h.waitFor(
        [&](const Json& m) {
          return isSessionEvent(m, "captionLevel", sid) &&
                 m["tsMs"].get<int64_t>() >= playedMs + 1500;
        },
        kReplyWait, mark));
    // A stop skips what has not been recognised yet, so the test waits for recognition to reach
    // the recording's end: the recording ends in speech, whose final comes once the recognizer
    // has heard the silence after it, after the sink has played everything.
    ASSERT_TRUE(h.waitFor(
        [&](const Json& m) {
          return isSessionEvent(m, "captionSegment", sid) && get(m["data"], "kind") == "final" &&
                 m["tsMs"].get<int64_t>() >= playedMs;
        },
        kStopWait, mark))
        << "recognition never reached the end of the recording";

    h.sendLine(Json{{"id", "halt-" + sid}, {"op", "captionsStop"}});
    const auto stopped = h.waitForReply("halt-" + sid, kStopWait);
    ASSERT_TRUE(stopped);
    ASSERT_EQ((*stopped)["t"], "ack") << stopped->dump();

    const auto all = h.messages();
    const std::vector<Json> ms(all.begin() + static_cast<long>(mark), all.end());
    const size_t iStopped =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "stopped"); });
    ASSERT_NE(iStopped, npos);
    const int64_t sessionMs = ms[iStopped]["tsMs"].get<int64_t>() - startedAtMs;
    const auto segs = checkSegments(ms, sid, "en-US", sessionMs + 1000);
    EXPECT_EQ((*stopped)["result"]["finals"], segs.finals);
    EXPECT_GE(overlap(rec.transcript, segs.finalText), 0.5)
        << "heard:" << segs.finalText << "\nwanted: " << rec.transcript;
    double loudest = -200;
    for (const auto& m : ms) {
      if (isSessionEvent(m, "captionLevel", sid))
        loudest = std::max(loudest, m["data"]["levelDb"].get<double>());
    }
    EXPECT_GT(loudest, -50.0) << "the recording never reached the level meter";
  }
}

// ---------------------------------------------------------------------------------------------
// 3. Start failures over the wire.

// Each failing start is answered by: the starting state, the failure's state with its message as
// the reason, the "start failed" diagnostic, and the err with code, message and context. Every
// case uses the same session id: a failed start frees the runtime for the next one.
TEST_F(HelperSessionE2E, StartFailuresCarryTheirCodeStateEventMessageAndContext) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0880");
  addCatalogLocale("xx-XT");
  LAUNCH_OR_RETURN(h);
  EXPECT_THAT(strings(hello_["supportedLocales"]), Contains("xx-XT"));
  EXPECT_THAT(strings(hello_["installedLocales"]), Not(Contains("xx-XT")));

  h.sendLine(Json{{"id", "in"}, {"op", "captionsAudioInputs"}});
  const auto inputs = h.waitForReply("in", kReplyWait);
  ASSERT_TRUE(inputs);
  // Other tests may add inputs of their own meanwhile; the test server's microphone stays.
  const Json& listed = (*inputs)["result"]["inputs"];
  Matcher<std::string> unknownDevice =
      listed.empty()
          ? Matcher<std::string>(Eq(std::string(
                "audio input nonexistent-mic is not connected (no audio inputs at all)")))
          : AllOf(StartsWith("audio input nonexistent-mic is not connected (available: "),
                  EndsWith(")"));
  for (const auto& i : listed) {
    if (i["id"] == "ci_mic") unknownDevice = AllOf(unknownDevice, HasSubstr("CI-Mic [ci_mic]"));
  }
  const std::string missing = (dir_ / "no such recording.wav").string();

  struct Case {
    std::string name;
    std::string locale;
    Json source;
    std::string code;
    std::string state;
    Matcher<std::string> message;
    Json context;
  };
  const std::vector<Case> cases = {
      {"unknown device", "en-US", Json{{"kind", "device"}, {"uniqueID", "nonexistent-mic"}},
       "CAPTIONS_AUDIO_UNAVAILABLE", "error", unknownDevice, Json{{"uniqueID", "nonexistent-mic"}}},
      {"missing file", "en-US", fileSource(missing, true), "CAPTIONS_AUDIO_UNAVAILABLE", "error",
       Eq("caption source file not found: " + missing), Json{{"path", missing}}},
      {"unsupported locale", "tlh-XX", fileSource(rec.path, false), "CAPTIONS_MODEL_MISSING",
       "model_missing", Eq("locale tlh-XX is not one SpeechTranscriber supports on this Mac"),
       Json{{"reason", "unsupported_locale"}, {"locale", "tlh-XX"}}},
      {"model not installed", "xx-XT", fileSource(rec.path, false), "CAPTIONS_MODEL_MISSING",
       "model_missing",
       Eq("the on-device model for xx-XT is not installed (pass installIfMissing to download it)"),
       Json{{"reason", "not_installed"}, {"locale", "xx-XT"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "fail" + std::to_string(++n);
    const size_t mark = h.messageCount();
    const size_t logMark = h.logCount();
    h.sendLine(startCommand(id, "s-fail", c.locale, c.source));
    const auto reply = h.waitForReply(id, kStartWait);
    ASSERT_TRUE(reply);
    ASSERT_EQ((*reply)["t"], "err") << reply->dump();
    const std::string message = (*reply)["message"];
    EXPECT_THAT(message, c.message);
    EXPECT_EQ(*reply, errReply(id, c.code, message, c.context));

    const auto all = h.messages();
    std::vector<Json> got;
    for (size_t i = mark; i < all.size(); ++i) got.push_back(withoutTs(all[i]));
    EXPECT_EQ(got, (std::vector<Json>{stateEvent("s-fail", "starting"),
                                      stateEvent("s-fail", c.state, message), *reply}));
    EXPECT_TRUE(
        h.waitForLog("[helper.mac] [captions] start failed: " + message, kReplyWait, logMark));
  }

  // The last failure is what status describes; it never ran, so no seconds.
  const auto c = h.roundTrip(R"({"id":"st","op":"captionsStatus"})"
                             "\n",
                             kReplyWait);
  ASSERT_EQ(c.out.size(), 1u);
  EXPECT_EQ(c.out[0]["result"]["state"], "model_missing");
  EXPECT_EQ(c.out[0]["result"]["sessionId"], "s-fail");
  EXPECT_EQ(c.out[0]["result"]["seconds"], 0);
}

// A missing model installed on the way into a session, with progress; installing what is there
// already, and what is not; and a later helper that sees both as installed.
TEST_F(HelperSessionE2E, MissingModelsInstallWithProgressAndLaterHelpersSeeThem) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0880");
  addCatalogLocale("xx-XT");
  addCatalogLocale("xx-XU");
  LAUNCH_OR_RETURN(h);
  EXPECT_THAT(strings(hello_["installedLocales"]), Not(Contains("xx-XT")));
  EXPECT_THAT(strings(hello_["installedLocales"]), Not(Contains("xx-XU")));

  // Progress of one installation: 0.0 not done first, fractions that never go back, 1.0 done last.
  auto checkProgress = [](const std::vector<Json>& ms, const std::string& locale,
                          size_t minEvents) {
    std::vector<Json> progress;
    for (const auto& m : ms) {
      if (isEvent(m, "captionAssetProgress")) progress.push_back(m["data"]);
    }
    ASSERT_GE(progress.size(), minEvents) << Json(progress).dump();
    EXPECT_EQ(progress.front(), (Json{{"locale", locale}, {"fraction", 0.0}, {"done", false}}));
    EXPECT_EQ(progress.back(), (Json{{"locale", locale}, {"fraction", 1.0}, {"done", true}}));
    double last = 0.0;
    for (size_t i = 1; i + 1 < progress.size(); ++i) {
      SCOPED_TRACE(progress[i].dump());
      EXPECT_EQ(progress[i].size(), 3u);
      EXPECT_EQ(progress[i]["locale"], locale);
      EXPECT_EQ(progress[i]["done"], false);
      const double f = progress[i]["fraction"].get<double>();
      EXPECT_GE(f, last);
      EXPECT_LE(f, 1.0);
      last = f;
    }
  };

  // A session that installs its model first.
  {
    const std::string sid = "s-install";
    const size_t mark = h.messageCount();
    const auto started =
        startAndAwait(h, startCommand("go", sid, "xx-XT", fileSource(rec.path, false),
                                      Json{{"installIfMissing", true}}));
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["result"]["locale"], "xx-XT");
    ASSERT_TRUE(h.waitForLogWhere(
        [](const std::string& l) {
          return l.rfind("[helper.mac] [captions] file source reached EOF after ", 0) == 0;
        },
        kReplyWait));
    h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
    const auto stopped = h.waitForReply("halt", kStopWait);
    ASSERT_TRUE(stopped);
    ASSERT_EQ((*stopped)["t"], "ack") << stopped->dump();

    const auto all = h.messages();
    const std::vector<Json> ms(all.begin() + static_cast<long>(mark), all.end());
    const size_t iStarting =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "starting"); });
    const size_t iFirst =
        indexWhere(ms, [](const Json& m) { return isEvent(m, "captionAssetProgress"); });
    size_t iLast = npos;
    for (size_t i = 0; i < ms.size(); ++i) {
      if (isEvent(ms[i], "captionAssetProgress")) iLast = i;
    }
    const size_t iAck = indexWhere(ms, [](const Json& m) { return isReply(m, "go"); });
    const size_t iRunning =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "running"); });
    ASSERT_NE(iFirst, npos);
    EXPECT_LT(iStarting, iFirst);
    EXPECT_LT(iLast, iAck);
    EXPECT_LT(iAck, iRunning);
    checkProgress(ms, "xx-XT", 2);
    // The relabelled English model recognises the English recording; segments carry the
    // session's locale.
    const auto segs = checkSegments(ms, sid, "xx-XT", rec.durationMs + 100);
    EXPECT_EQ((*stopped)["result"]["finals"], segs.finals);
    EXPECT_GE(segs.finals, 1u);
    EXPECT_TRUE(std::filesystem::exists(store() / "xx-XT" / "model.json"));
  }

  // Installing what is installed: nothing is missing, so exactly the first and the last event.
  {
    const size_t mark = h.messageCount();
    h.sendLine(
        Json{{"id", "again"}, {"op", "captionsInstallLocale"}, {"args", {{"locale", "xx-XT"}}}});
    const auto reply = h.waitForReply("again", kStopWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"t", "ack"}, {"id", "again"}, {"result", {{"installed", true}}}}));
    const auto all = h.messages();
    std::vector<Json> got;
    for (size_t i = mark; i < all.size(); ++i) got.push_back(withoutTs(all[i]));
    EXPECT_EQ(got, (std::vector<Json>{
                       Json{{"t", "evt"},
                            {"ev", "captionAssetProgress"},
                            {"data", {{"locale", "xx-XT"}, {"fraction", 0.0}, {"done", false}}}},
                       Json{{"t", "evt"},
                            {"ev", "captionAssetProgress"},
                            {"data", {{"locale", "xx-XT"}, {"fraction", 1.0}, {"done", true}}}},
                       *reply}));
  }

  // Installing a missing model by command.
  {
    const size_t mark = h.messageCount();
    h.sendLine(
        Json{{"id", "inst"}, {"op", "captionsInstallLocale"}, {"args", {{"locale", " xx-XU\t"}}}});
    const auto reply = h.waitForReply("inst", kStopWait);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"t", "ack"}, {"id", "inst"}, {"result", {{"installed", true}}}}));
    const auto all = h.messages();
    const std::vector<Json> ms(all.begin() + static_cast<long>(mark), all.end());
    EXPECT_EQ(ms.back(), *reply) << "progress after the reply";
    checkProgress(ms, "xx-XU", 2);
    EXPECT_TRUE(std::filesystem::exists(store() / "xx-XU" / "model.json"));
  }

  // An install of an unsupported locale fails with its ended progress event first.
  {
    const size_t mark = h.messageCount();
    h.sendLine(
        Json{{"id", "bad"}, {"op", "captionsInstallLocale"}, {"args", {{"locale", "tlh-XX"}}}});
    const auto reply = h.waitForReply("bad", kReplyWait);
    ASSERT_TRUE(reply);
    const std::string message = "locale tlh-XX is not one SpeechTranscriber supports on this Mac";
    EXPECT_EQ(*reply, errReply("bad", "CAPTIONS_MODEL_MISSING", message,
                               Json{{"reason", "unsupported_locale"}, {"locale", "tlh-XX"}}));
    const auto all = h.messages();
    std::vector<Json> got;
    for (size_t i = mark; i < all.size(); ++i) got.push_back(withoutTs(all[i]));
    EXPECT_EQ(
        got,
        (std::vector<Json>{
            Json{{"t", "evt"},
                 {"ev", "captionAssetProgress"},
                 {"data",
                  {{"locale", "tlh-XX"}, {"fraction", 0.0}, {"done", true}, {"error", message}}}},
            *reply}));
  }

  // A helper started afterwards on the same store says both are installed.
  LAUNCH_OR_RETURN(later);
  EXPECT_GT(later.pid(), 0);
  EXPECT_EQ(hello_["supported"], true);
  EXPECT_TRUE(hello_["reason"].is_null());
  EXPECT_THAT(strings(hello_["installedLocales"]), Contains("xx-XT"));
  EXPECT_THAT(strings(hello_["installedLocales"]), Contains("xx-XU"));
  EXPECT_THAT(strings(hello_["installedLocales"]), Contains("en-US"));
  for (const char* key : {"installedLocales", "supportedLocales"}) {
    const auto list = strings(hello_[key]);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << hello_.dump();
  }
}

// ---------------------------------------------------------------------------------------------
// 4 and 5. Commands against a running session, then the end of input stopping it.

TEST_F(HelperSessionE2E, RunningSessionRefusesBusyStartsTakesContextAndStopsAtEndOfInput) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0880");
  const std::string padded = (dir_ / "padded.wav").string();
  ASSERT_TRUE(writeWavWithTrailingSilence(rec.path, padded, 2000));
  LAUNCH_OR_RETURN(h);
  const std::string sid = "s-run";
  const size_t logMark = h.logCount();
  // Terms are normalised on the way in: trimmed, inner space joined, repeats in other case dropped.
  const auto started =
      startAndAwait(h, startCommand("go", sid, "en-US", fileSource(padded, true),
                                    Json{{"terms", {" Dashwood ", "dashwood", "Norland\tPark"}}}));
  ASSERT_TRUE(started);
  EXPECT_TRUE(h.waitForLogWhere(
      [&](const std::string& l) {
        return l.rfind(
                   "[helper.mac] [captions] session s-run running: locale=en-US fast=true terms=2 ",
                   0) == 0;
      },
      kReplyWait, logMark));
  // The running event follows the start's ack.
  ASSERT_TRUE(
      h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "running"); }, kReplyWait));

  const size_t mark = h.messageCount();
  const auto c = h.roundTrip(
      // A second start while one runs: refused at once, without a state event.
      R"({"id":"busy","op":"captionsStart","args":{"sessionId":"s-other","locale":"en-US","source":{"kind":"default"}}})"
      "\n"
      R"({"id":"ctx","op":"captionsSetContext","args":{"sessionId":"s-run","terms":["Elinor","Marianne"," elinor ","Barton  Park"]}})"
      "\n"
      R"({"id":"ctx2","op":"captionsSetContext","args":{"sessionId":"s-nope","terms":["Elinor"]}})"
      "\n"
      R"({"id":"stop2","op":"captionsStop","args":{"sessionId":"s-nope"}})"
      "\n",
      kReplyWait);
  // The context update completes from its own task; the rest answer at once.
  const auto ctx = h.waitForReply("ctx", kReplyWait);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(*ctx, (Json{{"t", "ack"}, {"id", "ctx"}, {"result", nullptr}}));
  EXPECT_TRUE(h.waitForLog("[helper.mac] [captions] context set: 3 terms", kReplyWait, logMark));

  const auto all = h.messages();
  std::vector<Json> replies;
  for (size_t i = mark; i < all.size(); ++i) {
    const Json& m = all[i];
    EXPECT_FALSE(isEvent(m, "captionState")) << "a refused command changed the state: " << m.dump();
    const std::string id = m.value("id", "");
    if (m.value("t", "") != "evt" && id != "ctx" && !startsWith(id, "__barrier"))
      replies.push_back(m);
  }
  EXPECT_EQ(replies,
            (std::vector<Json>{
                errReply("busy", "CAPTIONS_START_FAILED",
                         "a caption session is already running (s-run) \u2014 stop it first",
                         Json{{"reason", "busy"}, {"sessionId", "s-run"}}),
                errReply("ctx2", "BAD_REQUEST",
                         "captionsSetContext names s-nope but the running session is s-run"),
                errReply("stop2", "BAD_REQUEST",
                         "captionsStop names s-nope but s-run is the running session",
                         Json{{"sessionId", "s-run"}}),
            }));
  for (const auto& line : c.err) EXPECT_THAT(line, Not(HasSubstr("start failed"))) << line;

  // The refusals left the session running.
  const auto st = h.roundTrip(R"({"id":"st","op":"captionsStatus"})"
                              "\n",
                              kReplyWait);
  ASSERT_EQ(st.out.size(), 1u);
  EXPECT_EQ(st.out[0]["result"]["state"], "running");
  EXPECT_EQ(st.out[0]["result"]["sessionId"], sid);

  // The session is still running, with nothing left for the recognizer to catch up on: the whole
  // file has been fed, and the final came after the trailing silence. (With terms, recognition in
  // a sanitizer build runs slower than real time, and a stop then waits for the backlog.)
  ASSERT_TRUE(h.waitForLogWhere(
      [](const std::string& l) {
        return startsWith(l, "[helper.mac] [captions] file source reached EOF after ");
      },
      kStopWait, logMark));
  ASSERT_TRUE(h.waitFor(
      [&](const Json& m) {
        return isSessionEvent(m, "captionSegment", sid) && get(m["data"], "kind") == "final";
      },
      kStopWait, mark))
      << "no final segment while the session ran";

  // End of input stops the session and ends the process with status 0, well before the
  // ten-second fallback.
  const auto closedAt = std::chrono::steady_clock::now();
  h.closeStdin();
  const auto status = h.waitForExit(30s);
  const auto took = std::chrono::steady_clock::now() - closedAt;
  ASSERT_TRUE(status) << "the helper did not exit";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 9s) << "exit came from the fallback, not from the stop";
  EXPECT_TRUE(h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "stopped"); }, 0ms));
  EXPECT_TRUE(h.waitForLogWhere(
      [&](const std::string& l) {
        return l.rfind("[helper.mac] [captions] session s-run stopped: ", 0) == 0;
      },
      5s, logMark));
}

// The orders a host relies on, each held in 50 of 50 tries.
//
// "starting" is on the wire before any reply to a command read after the start. (Refusals and
// the status ack, written straight from the reader, used to overtake "starting" on its way
// through the event queue: a start, a start and a status sent in one write gave the busy error
// and a status saying "starting" before the starting state in 20 of 20 tries.)
TEST_F(HelperSessionE2E, StartingComesBeforeTheRepliesToTheCommandsAfterTheStart) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  LAUNCH_OR_RETURN(h);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string sid = "s" + std::to_string(i);
    const std::string n = std::to_string(i);
    const size_t mark = h.messageCount();
    h.send(startCommand("go" + n, sid, "en-US", fileSource(rec.path, true)).dump() + "\n" +
           startCommand("busy" + n, "other", "en-US", fileSource(rec.path, true)).dump() + "\n" +
           Json{{"id", "st" + n}, {"op", "captionsStatus"}}.dump() + "\n");
    ASSERT_TRUE(h.waitForReply("go" + n, kStartWait));
    ASSERT_TRUE(h.waitForReply("st" + n, kReplyWait));
    const auto ms = h.messages();
    const size_t starting =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "starting"); }, mark);
    const size_t busy = indexWhere(ms, [&](const Json& m) { return isReply(m, "busy" + n); }, mark);
    const size_t status = indexWhere(ms, [&](const Json& m) { return isReply(m, "st" + n); }, mark);
    ASSERT_NE(starting, npos);
    ASSERT_NE(busy, npos);
    EXPECT_EQ(ms[busy]["t"], "err");
    EXPECT_LT(starting, busy);
    EXPECT_LT(starting, status);
    h.sendLine(Json{{"id", "halt" + n}, {"op", "captionsStop"}, {"args", {{"sessionId", sid}}}});
    ASSERT_TRUE(h.waitForReply("halt" + n, kStopWait));
  }
}

// No segment and no end of the source of a session comes before its start's ack and running
// state. (On an empty WAV file, captionSourceEnded came before them in 1 of 25 tries.)
TEST_F(HelperSessionE2E, ASessionsOutputComesAfterItsStartsAckAndRunningState) {
  const std::string empty = (dir_ / "empty.wav").string();
  ASSERT_TRUE(support::writeWav(empty, support::WavAudio{16000, 1, {}}));
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  LAUNCH_OR_RETURN(h);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string sid = "e" + std::to_string(i);
    const std::string n = std::to_string(i);
    const size_t mark = h.messageCount();
    // Mostly the empty file, whose end comes at once; every fifth an unpaced recording, whose
    // first segments come as fast as it decodes.
    const bool speech = i % 5 == 4;
    h.sendLine(startCommand("go" + n, sid, "en-US", fileSource(speech ? rec.path : empty, false)));
    ASSERT_TRUE(h.waitForEvent("captionSourceEnded", kStopWait, mark));
    const auto ms = h.messages();
    const size_t ack = indexWhere(ms, [&](const Json& m) { return isReply(m, "go" + n); }, mark);
    const size_t running =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "running"); }, mark);
    const size_t firstOutput = indexWhere(
        ms,
        [&](const Json& m) {
          return isSessionEvent(m, "captionSegment", sid) ||
                 isSessionEvent(m, "captionSourceEnded", sid);
        },
        mark);
    ASSERT_NE(ack, npos);
    ASSERT_NE(running, npos);
    ASSERT_NE(firstOutput, npos);
    EXPECT_EQ(ms[ack]["t"], "ack");
    EXPECT_LT(ack, running);
    EXPECT_LT(running, firstOutput);
    h.sendLine(Json{{"id", "halt" + n}, {"op", "captionsStop"}, {"args", {{"sessionId", sid}}}});
    ASSERT_TRUE(h.waitForReply("halt" + n, kStopWait));
  }
}

// SIGTERM and SIGINT stop the session as the end of input does: what was heard comes as a final,
// the session reports stopped, and the helper exits with status 0 well within the ten-second
// bound. (SIGTERM used to end the helper at once without the stop, and SIGINT was ignored.)
TEST_F(HelperSessionE2E, TerminationSignalsStopTheSessionAsTheEndOfInputDoes) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0880");
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    LAUNCH_OR_RETURN(h);
    const std::string sid = "s-signal";
    const size_t logMark = h.logCount();
    const size_t mark = h.messageCount();
    ASSERT_TRUE(startAndAwait(h, startCommand("go", sid, "en-US", fileSource(rec.path, true))));
    // Mid-utterance: words are being heard, none of them final yet.
    ASSERT_TRUE(h.waitFor(
        [&](const Json& m) {
          return isSessionEvent(m, "captionSegment", sid) && get(m["data"], "kind") == "volatile";
        },
        kStopWait, mark));
    const size_t signalled = h.messageCount();
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(h.pid(), sig), 0);
    const auto status = h.waitForExit(30s);
    const auto took = std::chrono::steady_clock::now() - sentAt;
    ASSERT_TRUE(status) << "the helper did not exit";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 9s) << "exit came from the fallback, not from the stop";
    ASSERT_TRUE(h.waitForOutputEnd());

    const auto ms = h.messages();
    const size_t finalAt = indexWhere(
        ms,
        [&](const Json& m) {
          return isSessionEvent(m, "captionSegment", sid) && get(m["data"], "kind") == "final";
        },
        signalled);
    const size_t stoppedAt =
        indexWhere(ms, [&](const Json& m) { return isStateEvent(m, sid, "stopped"); }, signalled);
    ASSERT_NE(stoppedAt, npos) << "no stopped state";
    ASSERT_NE(finalAt, npos) << "the words being heard never became a final";
    EXPECT_LT(finalAt, stoppedAt);
    EXPECT_TRUE(h.waitForLog(std::string("[helper.mac] ") +
                                 (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                                 " received: stopping the session and exiting",
                             0ms, logMark));
    EXPECT_TRUE(h.waitForLogWhere(
        [&](const std::string& l) {
          return startsWith(l, "[helper.mac] [captions] session s-signal stopped: ");
        },
        0ms, logMark));
  }
}

// A helper without a session ends at once on a signal, with status 0.
TEST_F(HelperSessionE2E, AnIdleHelperExitsOnATerminationSignal) {
  LAUNCH_OR_RETURN(h);
  ASSERT_EQ(kill(h.pid(), SIGINT), 0);
  const auto status = h.waitForExit(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
}

// ---------------------------------------------------------------------------------------------
// 6. Sessions that never wedge.

// Runs a shell command and returns its output without the trailing newline.
std::string shell(const std::string& command) { return support::shellOutput(command); }

// A source that goes away mid-session is reported at once, and what was heard so far is settled
// as a final; when it comes back, capture resumes on it. (A lost input used to leave the host
// seeing "running" with levels of -120, and nothing resumed when it came back.) The test makes
// its own sink and virtual microphone, so the other tests' ci_mic is never disturbed.
TEST_F(HelperSessionE2E, ALostInputIsReportedAndAReturningOneIsUsed) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  if (shell("pactl info >/dev/null 2>&1 && echo up") != "up") {
    if (soundServerRequired()) FAIL() << "QUORVEL_TEST_AUDIO=1 but no sound server answers";
    GTEST_SKIP() << "no test sound server (start one with scripts/test-audio-server.sh)";
  }
  const std::string tag = std::to_string(getpid());
  const std::string sink = "e2e_loss_sink_" + tag, mic = "e2e_loss_mic_" + tag;
  const std::string sinkModule = shell("pactl load-module module-null-sink sink_name=" + sink +
                                       " rate=48000 sink_properties=device.description=E2E-Sink");
  const std::string micArgs = "module-remap-source source_name=" + mic + " master=" + sink +
                              ".monitor source_properties=device.description=E2E-Mic";
  std::string micModule = shell("pactl load-module " + micArgs);
  ASSERT_FALSE(sinkModule.empty());
  ASSERT_FALSE(micModule.empty());
  // An idle null sink stalls the first capture: keep silence playing into it.
  const std::string silencePid = shell("pacat --playback -d " + sink +
                                       " --raw --format=s16le --rate=48000 --channels=2 /dev/zero "
                                       "</dev/null >/dev/null 2>&1 & echo $!");
  struct Cleanup {
    std::string silence, sinkModule;
    std::string* micModule;
    ~Cleanup() {
      std::system(("kill " + silence + " 2>/dev/null").c_str());
      if (!micModule->empty()) std::system(("pactl unload-module " + *micModule).c_str());
      std::system(("pactl unload-module " + sinkModule).c_str());
    }
  } cleanup{silencePid, sinkModule, &micModule};

  LAUNCH_OR_RETURN(h);
  const std::string sid = "lost-1";
  const size_t mark = h.messageCount();
  ASSERT_TRUE(startAndAwait(
      h, startCommand("go", sid, "en-US", Json{{"kind", "device"}, {"uniqueID", mic}})));

  // Speech into the sink; once the recognizer is hearing it, the microphone goes away.
  const std::string player =
      shell("paplay -d " + sink + " '" + rec.path + "' >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(h.waitFor([&](const Json& m) { return isSessionEvent(m, "captionSegment", sid); },
                        kReplyWait, mark));
  const int64_t lostAtMs = wallMs();
  std::system(("pactl unload-module " + micModule).c_str());
  micModule.clear();
  const auto held =
      h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "no_audio"); }, kReplyWait, mark);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["data"]["reason"], "input_lost");
  const int64_t latencyMs = (*held)["tsMs"].get<int64_t>() - lostAtMs;
  RecordProperty("inputLostLatencyMs", std::to_string(latencyMs));
  EXPECT_LE(latencyMs, 1000) << "the host is told within a second";
  std::system(("kill " + player + " 2>/dev/null").c_str());

  // What was heard before the loss is settled as a final after the hold.
  const auto all = h.messages();
  size_t iHeld = npos;
  for (size_t i = mark; i < all.size(); ++i) {
    if (isStateEvent(all[i], sid, "no_audio")) iHeld = i;
  }
  ASSERT_TRUE(h.waitFor(
      [&](const Json& m) {
        return isSessionEvent(m, "captionSegment", sid) && m["data"]["kind"] == "final";
      },
      kReplyWait, iHeld));
  h.sendLine(Json{{"id", "st"}, {"op", "captionsStatus"}});
  const auto status = h.waitForReply("st", kReplyWait);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["state"], "no_audio");

  // The microphone comes back under the same name: capture resumes on it.
  micModule = shell("pactl load-module " + micArgs);
  ASSERT_FALSE(micModule.empty());
  const auto resumed =
      h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "running"); }, kReplyWait, iHeld);
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["data"]["reason"], "audio_resumed");
  ASSERT_EQ(std::system(("paplay -d " + sink + " '" + rec.path + "'").c_str()), 0);
  const int64_t playedMs = wallMs();
  ASSERT_TRUE(h.waitFor(
      [&](const Json& m) {
        return isSessionEvent(m, "captionLevel", sid) &&
               m["tsMs"].get<int64_t>() >= playedMs + 1500;
      },
      kReplyWait, mark));

  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
  const auto stopped = h.waitForReply("halt", kStopWait);
  ASSERT_TRUE(stopped);
  ASSERT_EQ((*stopped)["t"], "ack") << stopped->dump();
  const auto ms = h.messages();
  const auto segs = checkSegments(std::vector<Json>(ms.begin() + static_cast<long>(mark), ms.end()),
                                  sid, "en-US", 120000);
  EXPECT_EQ((*stopped)["result"]["finals"], segs.finals);
  EXPECT_GE(segs.finals, 2u) << "a final before the loss and after the return";
}

// A microphone that is there but delivers nothing while the server reports it not running (here
// suspended) is reported lost after a second of that, as a removed one is, and running again once
// its audio flows. PipeWire does not suspend a source that is being recorded (it accepts the
// request and the source runs on): there the session goes on and the host is told nothing.
TEST_F(HelperSessionE2E, AQuietInputIsReportedLostUntilItsAudioFlowsAgain) {
  if (shell("pactl info >/dev/null 2>&1 && echo up") != "up") {
    if (soundServerRequired()) FAIL() << "QUORVEL_TEST_AUDIO=1 but no sound server answers";
    GTEST_SKIP() << "no test sound server (start one with scripts/test-audio-server.sh)";
  }
  const char* server = std::getenv("QUORVEL_TEST_SERVER");
  const bool pipewire = server && std::string(server) == "pipewire";
  const std::string tag = std::to_string(getpid());
  const std::string sink = "e2e_quiet_sink_" + tag, mic = "e2e_quiet_mic_" + tag;
  const std::string sinkModule = shell("pactl load-module module-null-sink sink_name=" + sink +
                                       " rate=48000 sink_properties=device.description=Quiet-Sink");
  const std::string micModule =
      shell("pactl load-module module-remap-source source_name=" + mic + " master=" + sink +
            ".monitor source_properties=device.description=Quiet-Mic");
  ASSERT_FALSE(sinkModule.empty());
  ASSERT_FALSE(micModule.empty());
  const std::string silencePid = shell("pacat --playback -d " + sink +
                                       " --raw --format=s16le --rate=48000 --channels=2 /dev/zero "
                                       "</dev/null >/dev/null 2>&1 & echo $!");
  struct Cleanup {
    std::string silence, sinkModule, micModule;
    ~Cleanup() {
      std::system(("kill " + silence + " 2>/dev/null").c_str());
      std::system(("pactl unload-module " + micModule).c_str());
      std::system(("pactl unload-module " + sinkModule).c_str());
    }
  } cleanup{silencePid, sinkModule, micModule};

  LAUNCH_OR_RETURN(h);
  const std::string sid = "quiet-1";
  const size_t mark = h.messageCount();
  ASSERT_TRUE(startAndAwait(
      h, startCommand("go", sid, "en-US", Json{{"kind", "device"}, {"uniqueID", mic}})));
  ASSERT_TRUE(h.waitFor([&](const Json& m) { return isSessionEvent(m, "captionLevel", sid); },
                        kReplyWait, mark));

  const int64_t suspendedAtMs = wallMs();
  ASSERT_EQ(std::system(("pactl suspend-source " + mic + " 1").c_str()), 0);
  if (pipewire) {
    EXPECT_FALSE(
        h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "no_audio"); }, 3s, mark));
  } else {
    const auto held = h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "no_audio"); },
                                kReplyWait, mark);
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)["data"]["reason"], "input_lost");
    const int64_t latencyMs = (*held)["tsMs"].get<int64_t>() - suspendedAtMs;
    RecordProperty("quietInputLostLatencyMs", std::to_string(latencyMs));
    EXPECT_LE(latencyMs, 3000) << "the host is told about a second after the audio stops";
    const size_t afterHeld = h.messageCount();
    ASSERT_EQ(std::system(("pactl suspend-source " + mic + " 0").c_str()), 0);
    const auto resumed = h.waitFor([&](const Json& m) { return isStateEvent(m, sid, "running"); },
                                   kReplyWait, afterHeld);
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["data"]["reason"], "audio_resumed");
  }
  h.sendLine(Json{{"id", "st"}, {"op", "captionsStatus"}});
  const auto status = h.waitForReply("st", kReplyWait);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["state"], "running");
  std::system(("pactl suspend-source " + mic + " 0").c_str());

  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
  const auto stopped = h.waitForReply("halt", kStopWait);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["t"], "ack") << stopped->dump();
}

// Opening a file source never blocks: a FIFO without a writer is refused at once, the session
// slot stays free and the helper ends promptly at end of input. (Such a start used to hang, with
// its stop, every later start refused as busy, and the helper's exit on the 10 s fallback.)
TEST_F(HelperSessionE2E, ASourceThatIsNotARegularFileIsRefusedAndWedgesNothing) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0880");
  LAUNCH_OR_RETURN(h);
  const std::string fifo = (dir_ / "talk.wav").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  h.sendLine(startCommand("fifo", "f1", "en-US", fileSource(fifo, true)));
  const auto refused = h.waitForReply("fifo", kReplyWait);
  ASSERT_TRUE(refused) << "a start on a FIFO must answer";
  EXPECT_EQ((*refused)["t"], "err");
  EXPECT_EQ((*refused)["code"], "CAPTIONS_AUDIO_UNAVAILABLE");
  EXPECT_THAT((*refused)["message"].get<std::string>(), HasSubstr("is not a regular file"));

  ASSERT_TRUE(startAndAwait(h, startCommand("file", "f2", "en-US", fileSource(rec.path, false))));
  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
  const auto stopped = h.waitForReply("halt", kStopWait);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["t"], "ack");
  h.closeStdin();
  EXPECT_EQ(h.waitForExit(8s), 0) << "ended at end of input, not on the 10 s fallback";
}

// The end of a file is an event, and the words that run to its end come as a final before it,
// not only when the host stops (they used to wait for the stop). The session goes on until the
// host stops it.
TEST_F(HelperSessionE2E, TheEndOfAFileClosesTheUtteranceAndIsAnEvent) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  LAUNCH_OR_RETURN(h);
  const std::string sid = "ends-1";
  const size_t mark = h.messageCount();
  ASSERT_TRUE(startAndAwait(h, startCommand("go", sid, "en-US", fileSource(rec.path, false))));
  const auto ended = h.waitForEvent("captionSourceEnded", kStopWait, mark);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["data"], (Json{{"sessionId", sid}, {"audioMs", wavDurationMs(rec.path)}}));

  const auto before = h.messages();
  const std::vector<Json> ms(before.begin() + static_cast<long>(mark), before.end());
  const auto segs = checkSegments(ms, sid, "en-US", wavDurationMs(rec.path) + 100);
  ASSERT_GE(segs.finals, 1u);
  // The recording's last words are among the finals already.
  const std::vector<std::string> said = words(rec.transcript);
  ASSERT_GE(said.size(), 4u);
  std::string lastWords;
  for (size_t i = said.size() - 4; i < said.size(); ++i) lastWords += " " + said[i];
  EXPECT_GE(overlap(lastWords, segs.finalText), 0.5) << segs.finalText;
  h.sendLine(Json{{"id", "st"}, {"op", "captionsStatus"}});
  const auto status = h.waitForReply("st", kReplyWait);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["result"]["state"], "running");

  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
  const auto stopped = h.waitForReply("halt", kStopWait);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["result"]["finals"], segs.finals) << "nothing was left for the stop";
}


// A host that asks for words ("words": true) gets each final's timed words as an eighth key;
// one that does not sees the seven keys as before. A start refused because the session already
// runs does not change what the running session sends.
TEST_F(HelperSessionE2E, FinalsCarryTheirTimedWordsOnlyWhenTheStartAsksForThem) {
  RECORDING_OR_SKIP(rec, "sense_and_sensibility_01_austen_64kb-0870");
  LAUNCH_OR_RETURN(h);
  const int64_t endMs = wavDurationMs(rec.path) + 100;
  const std::string sid = "words-1";
  size_t mark = h.messageCount();
  ASSERT_TRUE(startAndAwait(h, startCommand("go", sid, "en-US", fileSource(rec.path, false),
                                            Json{{"words", true}})));
  h.sendLine(startCommand("again", sid, "en-US", fileSource(rec.path, false),
                          Json{{"words", false}}));
  const auto refused = h.waitForReply("again", kReplyWait);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["code"], "CAPTIONS_START_FAILED");
  ASSERT_TRUE(h.waitForEvent("captionSourceEnded", kStopWait, mark));
  size_t finals = 0;
  for (const Json& m : h.messages()) {
    if (!isSessionEvent(m, "captionSegment", sid)) continue;
    const Json& d = m["data"];
    SCOPED_TRACE(d.dump());
    if (d["kind"] != "final") {
      EXPECT_EQ(d.size(), 7u);
      continue;
    }
    ++finals;
    ASSERT_EQ(d.size(), 8u);
    ASSERT_TRUE(d["words"].is_array());
    std::string spelled;
    int64_t previousStart = d["tStartMs"].get<int64_t>();
    for (const Json& w : d["words"]) {
      EXPECT_EQ(w.size(), 3u);
      spelled += (spelled.empty() ? "" : " ") + w["text"].get<std::string>();
      EXPECT_GE(w["tStartMs"].get<int64_t>(), previousStart);
      EXPECT_LE(w["tStartMs"].get<int64_t>(), w["tEndMs"].get<int64_t>());
      EXPECT_LE(w["tEndMs"].get<int64_t>(), d["tEndMs"].get<int64_t>());
      previousStart = w["tStartMs"].get<int64_t>();
    }
    EXPECT_EQ(spelled, d["text"].get<std::string>());
  }
  EXPECT_GE(finals, 1u);
  h.sendLine(Json{{"id", "halt"}, {"op", "captionsStop"}});
  ASSERT_TRUE(h.waitForReply("halt", kStopWait));

  // The next session asks for nothing: seven keys, finals too.
  const std::string plain = "words-2";
  mark = h.messageCount();
  ASSERT_TRUE(startAndAwait(h, startCommand("go2", plain, "en-US", fileSource(rec.path, false))));
  ASSERT_TRUE(h.waitForEvent("captionSourceEnded", kStopWait, mark));
  const auto after = h.messages();
  const auto segs = checkSegments(std::vector<Json>(after.begin() + static_cast<long>(mark),
                                                    after.end()),
                                  plain, "en-US", endMs);
  EXPECT_GE(segs.finals, 1u);
  h.sendLine(Json{{"id", "halt2"}, {"op", "captionsStop"}});
  ASSERT_TRUE(h.waitForReply("halt2", kStopWait));
}

}  // namespace
}  // namespace quorvel::testing

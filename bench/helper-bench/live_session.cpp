/*
 * Runs one live caption session against a helper process while a recording plays into the sound
 * server, then reduces what was read into figures and prints them. runLive drives the whole run in
 * order: hello, start, a one-second lead-in, playback with the helper's output read in 500 ms
 * slices, three more seconds of reading, then stop and finish. The LiveRun it returns carries
 * wall-clock stamps and every message and log line. measureLive fills a LiveFigures from that run:
 * first the played length, which measureSegments divides by, then the segment figures, then the
 * event figures. utteranceFigures applies the same stretch and per-minute arithmetic to bare
 * segments for the yardstick column that printLive shows.
 */
#include "bench/helper-bench/live_session.h"

#include <algorithm>
#include <cstdio>

#include "bench/helper-bench/bench_report.h"
#include "tests/support/child_process.h"

namespace quorvel::bench {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Compared with <=, so a reported -120.0 counts as silent while -119.9 does not.
constexpr double kLevelSilenceDb = -119.95;  // captionLevel's -120.0: no audio for 3 s
// Messages from the first second of playback fall outside the playing window in measureEvents, so
// levels and states from before the audio reaches the capture are not counted.
constexpr double kSettleMs = 1000;           // after the player starts, before speech is counted

// Reads the helper's output for `ms`; throws when the helper has gone.
void readFor(HelperChild& helper, double ms) {
  // The predicate never matches, so waitFor just reads and records messages for the whole period,
  // and its return value is dropped.
  helper.waitFor([](const json&) { return false; },
                 std::chrono::milliseconds(static_cast<int64_t>(ms)));
  // An empty residentKb reading serves as the liveness check after each read.
  if (!helper.residentKb()) throw Failure("the helper ended during the live session");
}

bool mentionsSkip(const std::string& s) {
  std::string lower = s;
  // Lower-cases a copy so that "Skipped" and "SKIP" both match.
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  return lower.find("skip") != std::string::npos;
}

// The longest stretch of [fromMs, toMs) in which no final ended.
double longestStretch(const std::vector<Segment>& segments, double fromMs, double toMs) {
  // Seeds the window's edges, so a window with no final inside yields toMs - fromMs. For example,
  // finals ending at 4000 and 9000 in [1000, 20000) give gaps of 3000, 5000 and 11000, and the
  // result is 11000.
  std::vector<double> ends{fromMs, toMs};
  for (const auto& g : segments) {
    // Only finals ending strictly inside the window split it; partials, and finals on an edge or
    // outside it, are ignored.
    if (g.isFinal && g.tEndMs > fromMs && g.tEndMs < toMs) ends.push_back(double(g.tEndMs));
  }
  std::sort(ends.begin(), ends.end());
  double longest = 0;
  // Gaps are taken between neighbours after sorting, so the order of the segments in the vector
  // does not matter.
  for (size_t i = 1; i < ends.size(); ++i) longest = std::max(longest, ends[i] - ends[i - 1]);
  return longest;
}

}  // namespace

// Stamps here are read with wallMs and later subtracted from message arrival times, so both must
// come from one clock.
LiveRun runLive(const std::string& helperPath, const LivePlan& plan) {
  // The plan's prefix goes before the helper path, so a prefix such as taskset -c N runs the
  // helper through that command.
  std::vector<std::string> argv = plan.prefix;
  argv.push_back(helperPath);
  HelperChild helper(argv);
  awaitHello(helper);
  LiveRun run;
  run.sessionId = "live";
  const ChildMessage started = startSession(
      helper,
      {{"sessionId", run.sessionId}, {"locale", "en-US"}, {"source", {{"kind", "default"}}}});
  // Falls back to the ack's arrival time when its result has no startedAtMs.
  run.startedAtMs = started.json["result"].value("startedAtMs", started.wallMs);
  // 0 stands for an unknown reading, which printLive shows as n/a.
  run.rssRunningKb = helper.residentKb().value_or(0);
  readFor(helper, 1000);  // capture under way before the speech starts

  // The player's standard error goes to the bench's own, so playback errors show in the output.
  support::ChildProcess player({.argv = {"paplay", "-d", "ci_sink", plan.audio.string()},
                                .in = support::ChildProcess::Stream::devNull,
                                .out = support::ChildProcess::Stream::devNull,
                                .err = support::ChildProcess::Stream::inherit});
  // Taken right after the player is launched; the play clock in measureSegments counts from here.
  run.playStartMs = wallMs();
  run.firstSpeechMs = plan.firstSpeechMs;
  // Allows a minute beyond the audio's length, so a 300 s plan runs until playStartMs + 360000 at
  // most.
  const double deadline = run.playStartMs + plan.seconds * 1000 + 60000;
  // A quarter of the audio, capped at a minute: 120 s of audio gives 30000 ms, and 300 s gives
  // min(60000, 75000) = 60000 ms.
  const double warmMs = std::min(60000.0, plan.seconds * 250);
  // Polls the player without blocking and reads in 500 ms slices, so messages keep their arrival
  // times and a dead helper is noticed within one slice.
  while (!player.waitForExit(0ms) && wallMs() < deadline) {
    readFor(helper, 500);
    // Set only once, but a reading of 0 leaves it unset, so it is tried again on the next slice.
    if (!run.rssWarmKb && wallMs() - run.playStartMs >= warmMs)
      run.rssWarmKb = helper.residentKb().value_or(0);
  }
  if (!player.waitForExit(0ms)) throw Failure("the player did not end in time");
  run.playEndMs = wallMs();
  run.rssEndKb = helper.residentKb().value_or(0);
  readFor(helper, 3000);  // the last utterance's final, when the helper keeps up

  // Stamped before the stop is sent; measureSegments counts finals arriving from this point on as
  // delivered by the stop.
  run.stopSentMs = wallMs();
  const ChildMessage stopped = stopSession(helper, run.sessionId, 60s);
  run.stopAckMs = stopped.wallMs;
  // The ack's own count of finals, or 0 when absent, kept beside the count taken from the
  // messages.
  run.stopFinals = stopped.json["result"].value("finals", int64_t{0});
  // Messages and logs are taken after finish, so they include whatever the helper wrote while
  // ending.
  run.exit = helper.finish(20s);
  run.messages = helper.messages();
  run.logs = helper.logs();
  return run;
}

namespace {

// Finals, utterances, lag and how far behind the audio the segments were, on the play clock: the
// playback began at session time playStartSessionMs, so the audio at session time t was played
// at playStartMs + (t - playStartSessionMs).
void measureSegments(const LiveRun& run, LiveFigures& f) {
  // Reads this session's segments starting from message index 0.
  const std::vector<Segment> segments = segmentsOf(run.messages, 0, run.sessionId);
  f.playStartAfterStartedMs = run.playStartMs - run.startedAtMs;
  // Used when there is no segment: the playback is placed at its offset from startedAtMs.
  f.playStartSessionMs = f.playStartAfterStartedMs;
  if (!segments.empty()) {
    double firstWord = double(segments.front().tStartMs);
    // Takes the earliest start over all segments, since the vector is not assumed to be ordered by
    // tStartMs.
    for (const auto& g : segments) firstWord = std::min(firstWord, double(g.tStartMs));
    // Backs out the recording's lead-in: a first word at session time 5200 ms with firstSpeechMs
    // 200 puts the playback's start at 5000.
    f.playStartSessionMs = firstWord - run.firstSpeechMs;
  }
  // The played length carried onto the session timeline, marking where the audio ended there.
  const double playEndSessionMs = f.playStartSessionMs + (run.playEndMs - run.playStartMs);
  const auto playedAt = [&](double sessionMs) {
    // With playStartMs 100000 and playStartSessionMs 5000, session time 8000 was played at wall
    // time 103000.
    return run.playStartMs + (sessionMs - f.playStartSessionMs);
  };
  double heardByPlayEnd = 0, heardByStop = 0;
  for (const auto& g : segments) {
    // Partials count here too; only segments read by the playback's end count toward what had been
    // heard by then.
    if (g.arrivalWallMs <= run.playEndMs)
      heardByPlayEnd = std::max(heardByPlayEnd, double(g.tEndMs));
    heardByStop = std::max(heardByStop, double(g.tEndMs));
    if (!g.isFinal) continue;
    ++f.finals;
    f.longestUtteranceS = std::max(f.longestUtteranceS, (g.tEndMs - g.tStartMs) / 1000.0);
    // With the mapping above, a final ending at 8000 and read at 104500 has a lag of 1500 ms.
    f.lagMs.push_back(g.arrivalWallMs - playedAt(double(g.tEndMs)));
    // Finals read at or after the stop command count as delivered by the stop.
    if (g.arrivalWallMs >= run.stopSentMs) ++f.finalsAtStop;
  }
  // Relies on measureLive having set playedSeconds first; a zero play time gives 0.
  f.finalsPerMinute = f.playedSeconds > 0 ? f.finals / (f.playedSeconds / 60.0) : 0;
  f.longestStretchS = longestStretch(segments, f.playStartSessionMs, playEndSessionMs) / 1000.0;
  // Clamped at 0, since segments can reach past the played audio's end on the session timeline.
  f.behindAtPlayEndS = std::max(0.0, playEndSessionMs - heardByPlayEnd) / 1000.0;
  f.behindAtStopS = std::max(0.0, playEndSessionMs - heardByStop) / 1000.0;
}

// Levels, no_audio states and skips while the speech played, and the stop.
void measureEvents(const LiveRun& run, LiveFigures& f) {
  // Wall time of the previous counted level; 0 means none yet, so the first level adds no gap.
  double lastLevel = 0;
  for (const auto& m : run.messages) {
    const std::string ev = m.json.value("ev", "");
    const json data = m.json.value("data", json::object());
    // The window runs from one second after the play start through the play end, both ends
    // included.
    const bool playing = m.wallMs >= run.playStartMs + kSettleMs && m.wallMs <= run.playEndMs;
    if (ev == "captionLevel" && playing) {
      ++f.levels;
      // A level without levelDb reads as 0.0 and so does not count as silent.
      if (data.value("levelDb", 0.0) <= kLevelSilenceDb) ++f.silentLevels;
      if (lastLevel > 0) f.levelGapsMs.push_back(m.wallMs - lastLevel);
      lastLevel = m.wallMs;
    }
    if (ev == "captionState" && playing && data.value("state", "") == "no_audio")
      f.noAudio.push_back(data.value("reason", ""));
    // The reason is checked only when it is a string, so get is never called on another type.
    const bool skipReason = data.contains("reason") && data["reason"].is_string() &&
                            mentionsSkip(data["reason"].get<std::string>());
    // Unlike levels and states, skip events are counted over the whole run, not only while the
    // speech played.
    if (m.json.value("t", "") == "evt" && (mentionsSkip(ev) || skipReason)) {
      // The post-increment makes this true only for the first skip event, whose JSON text is kept.
      if (!f.skipEvents++) f.firstSkip = m.json.dump();
    }
  }
  for (const auto& l : run.logs) {
    // Every matching log line is counted, but one becomes firstSkip only if it is the first such
    // line and no event has already supplied firstSkip.
    if (mentionsSkip(l) && !f.skipLogs++ && f.firstSkip.empty()) f.firstSkip = l;
    if (l.find("did not end within") != std::string::npos) f.stopCapHit = true;
  }
  f.stopMs = run.stopAckMs - run.stopSentMs;
}

}  // namespace

LiveFigures measureLive(const LiveRun& run) {
  LiveFigures f;
  // Set before measureSegments, which divides by it for finals per minute.
  f.playedSeconds = (run.playEndMs - run.playStartMs) / 1000.0;
  measureSegments(run, f);
  measureEvents(run, f);
  return f;
}

UtteranceFigures utteranceFigures(const std::vector<Segment>& segments, double fromMs,
                                  double toMs) {
  UtteranceFigures u;
  for (const auto& g : segments) {
    if (!g.isFinal) continue;
    ++u.finals;
    u.longestUtteranceS = std::max(u.longestUtteranceS, (g.tEndMs - g.tStartMs) / 1000.0);
  }
  // Window length in minutes: 30 finals in 0 to 120000 ms give 15 per minute, and an empty or
  // reversed window gives 0.
  u.finalsPerMinute = toMs > fromMs ? u.finals / ((toMs - fromMs) / 60000.0) : 0;
  u.longestStretchS = longestStretch(segments, fromMs, toMs) / 1000.0;
  return u;
}

std::string skips(const LiveFigures& f) {
  // Zero on both sides prints n/a rather than 0 / 0.
  if (!f.skipEvents && !f.skipLogs) return "n/a (none reported)";
  return fmt("%zu / %zu", f.skipEvents, f.skipLogs);
}

void printLive(const LiveFigures& f, const LiveRun& run, const UtteranceFigures& bare,
               double bareRealTime) {
  const auto mb = [](long kb) { return kb ? mib(kb) : std::string("n/a"); };
  rowHeader();
  row("audio played", fmt("%.1f s", f.playedSeconds), "", "");
  row("finals (by the stop's ack) / per minute", fmt("%zu / %.1f", f.finals, f.finalsPerMinute),
      fmt("%zu / %.1f", bare.finals, bare.finalsPerMinute), "");
  row("longest stretch of speech without a final", fmt("%.1f s", f.longestStretchS),
      fmt("%.1f s", bare.longestStretchS), "<= 15 s");
  row("longest utterance (a final's tEndMs - tStartMs)", fmt("%.1f s", f.longestUtteranceS),
      fmt("%.1f s", bare.longestUtteranceS), "");
  row("lag of finals p50 / p99 / max", percentiles(f.lagMs, {50, 99, 100}, "ms"), "",
      "p99 < 3000 ms");
  row("audio not yet in a segment at playback end / stop",
      fmt("%.1f s / %.1f s", f.behindAtPlayEndS, f.behindAtStopS), "", "");
  row("bare decoding speed on this audio (CPU / audio)", "",
      bareRealTime > 0 ? fmt("%.3fx real time", bareRealTime) : "", "");
  row("captionLevel events while speech played", fmt("%zu", f.levels), "", "5 a second");
  row("  of them at -120", fmt("%zu", f.silentLevels), "", "0");
  row("  inter-arrival p50 / p99 / max", percentiles(f.levelGapsMs, {50, 99, 100}, "ms"), "",
      "200 ms");
  row("no_audio states while speech played", fmt("%zu", f.noAudio.size()), "", "0");
  for (const auto& reason : f.noAudio) std::printf("    no_audio: %s\n", reason.c_str());
  row("skips reported: events / log lines", skips(f), "", "");
  if (!f.firstSkip.empty()) std::printf("    first: %s\n", f.firstSkip.c_str());
  row("resident memory at running / warm / end",
      mb(run.rssRunningKb) + " / " + mb(run.rssWarmKb) + " / " + mb(run.rssEndKb), "", "");
  // Growth counts from the warm reading, or from the running one when no warm reading was taken.
  const long from = run.rssWarmKb ? run.rssWarmKb : run.rssRunningKb;
  // The signed format shows shrinking memory as a negative growth.
  row("  growth from warm to end", fmt("%+.1f MiB", (run.rssEndKb - from) / 1024.0), "", "< 2 MB");
  row("stop: ack after / finals delivered by it",
      fmt("%.0f ms / %zu", f.stopMs, f.finalsAtStop) + (f.stopCapHit ? " (drain cap hit)" : ""), "",
      "");
  // Prints the play clock's inputs so the lag figures can be checked by hand.
  std::printf(
      "    play clock: the first word on the session timeline at %.0f ms; the playback began %.0f "
      "ms after startedAtMs\n",
      f.playStartSessionMs, f.playStartAfterStartedMs);
}

}  // namespace quorvel::bench

// A live caption session measured as a host sees it: the helper captures the test sound server's
// default input (the virtual microphone ci_mic, which records what is played into ci_sink) while
// a recording plays into ci_sink, and everything it writes is read with its arrival time. Then the
// figures of such a run: finals, utterance lengths, the lag between audio and its final, levels
// and their cadence, no_audio states, skips, memory, and the stop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/helper-bench/helper_child.h"
#include "bench/helper-bench/helper_sessions.h"

namespace quorvel::bench {

struct LivePlan {
  std::filesystem::path audio;      // played into ci_sink once, whole
  double seconds = 0;               // its length
  double firstSpeechMs = 0;         // where its speech begins (0: the pauses were cut)
  std::vector<std::string> prefix;  // before the helper's path (taskset -c N)
};

struct LiveRun {
  std::string sessionId;
  double startedAtMs = 0;    // the start ack's startedAtMs: 0 ms of the session's timeline
  double playStartMs = 0;    // wall clock when the player was started
  double playEndMs = 0;      // when it ended
  double firstSpeechMs = 0;  // the plan's
  double stopSentMs = 0;
  double stopAckMs = 0;
  int64_t stopFinals = 0;
  long rssRunningKb = 0;  // VmRSS once the start was acknowledged
  long rssWarmKb = 0;     // a minute into the playback (a quarter of it when shorter)
  long rssEndKb = 0;      // when the playback ended
  std::vector<ChildMessage> messages;
  std::vector<std::string> logs;
  HelperChildExit exit;
};

// Starts a helper, a session on the default input, plays the audio, stops the session 3 s after
// the playback ended and ends the helper. Throws Failure when the helper fails.
LiveRun runLive(const std::string& helperPath, const LivePlan& plan);

struct LiveFigures {
  double playedSeconds = 0;
  size_t finals = 0;                 // that arrived by the stop's ack
  double finalsPerMinute = 0;        // of the audio played
  double longestUtteranceS = 0;      // the longest final, tEndMs - tStartMs
  double longestStretchS = 0;        // the longest stretch of played audio in which no final ended
  std::vector<double> lagMs;         // each final's arrival after its audio's end was played
  double behindAtPlayEndS = 0;       // audio played but not in any segment when the playback ended
  double behindAtStopS = 0;          // and when the stop was acknowledged
  size_t levels = 0;                 // captionLevel events while the speech played
  size_t silentLevels = 0;           // of them at -120
  std::vector<double> levelGapsMs;   // inter-arrival of captionLevel events while it played
  std::vector<std::string> noAudio;  // reasons of the no_audio states while it played
  size_t skipEvents = 0;  // events that tell hosts of skipped audio (a name or reason with "skip")
  size_t skipLogs = 0;    // standard error lines that mention a skip
  std::string firstSkip;
  double stopMs = 0;        // from the stop command to its ack
  size_t finalsAtStop = 0;  // finals that came between the two
  bool stopCapHit = false;  // the helper logged that results did not end in time
  // The play clock: the session time at which the playback began, found from the first word the
  // helper placed on its timeline (a live session's timeline starts with its first captured
  // buffer, not at startedAtMs); without any segment, from startedAtMs.
  double playStartSessionMs = 0;
  double playStartAfterStartedMs = 0;  // the playback's start - startedAtMs, for comparison
};

LiveFigures measureLive(const LiveRun& run);

// Figures of bare pocketsphinx's segments on the same audio, for the yardstick column.
struct UtteranceFigures {
  size_t finals = 0;
  double finalsPerMinute = 0;
  double longestUtteranceS = 0;
  double longestStretchS = 0;
};
UtteranceFigures utteranceFigures(const std::vector<Segment>& segments, double fromMs, double toMs);

// "events / log lines" of the skips reported, or n/a when none were.
std::string skips(const LiveFigures& f);

// The lines of one live run's section; `bare` fills the yardstick column where it has a figure.
void printLive(const LiveFigures& f, const LiveRun& run, const UtteranceFigures& bare,
               double bareRealTime);

}  // namespace quorvel::bench

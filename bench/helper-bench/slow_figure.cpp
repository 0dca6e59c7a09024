// Recognition slower than real time: the helper pinned to one core that busy loops share with it
// (`yes` processes pinned to the same core), running a live session fed with continuous speech
// and then a paced file. Bare pocketsphinx, pinned there too, shows how slowly that core decodes.
#include <sched.h>

#include <cstdio>
#include <memory>

#include "bench/helper-bench/bare_sphinx.h"
#include "bench/helper-bench/figures.h"
#include "bench/helper-bench/live_session.h"
#include "tests/support/child_process.h"

namespace quorvel::bench {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::ChildProcess;

// Length of the paced file run after the live session; the printed heading and the paced rows use
// it.
constexpr double kPacedFileSeconds = 20;

// The last core this process may run on.
int lastCore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Falls back to core 0 when the affinity mask cannot be read.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  // Keeps the highest allowed core: a mask of cores 0 to 3 gives 3.
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) last = i;
  }
  return last;
}

// Busy loops pinned to one core while the object lives; each ends with its ChildProcess.
class BusyCore {
 public:
  // Each loop is a yes process started through taskset on the given core with every stream
  // discarded; zero loops start nothing.
  BusyCore(int core, int loops) {
    for (int i = 0; i < loops; ++i) {
      loops_.push_back(std::make_unique<ChildProcess>(
          ChildProcess::Options{.argv = {"taskset", "-c", std::to_string(core), "yes"},
                                .in = ChildProcess::Stream::devNull,
                                .out = ChildProcess::Stream::devNull,
                                .err = ChildProcess::Stream::devNull}));
    }
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> loops_;
};

// A paced file source on the busy core: when its end was logged and told, against its length.
struct PacedEnd {
  bool logged = false;
  double loggedAfterMs = 0;  // the "[captions]" line's arrival - (startedAtMs + length)
  bool ended = false;
  double endedAfterMs = 0;  // captionSourceEnded's arrival - (startedAtMs + length)
  // Gaps between captionLevel arrivals up to the due time.
  std::vector<double> levelGapsMs;
  // From the stop command to its ack.
  double stopMs = 0;
};

PacedEnd pacedFileEnd(const std::string& helperPath, const std::vector<std::string>& prefix,
                      const std::filesystem::path& file, double seconds) {
  std::vector<std::string> argv = prefix;
  argv.push_back(helperPath);
  HelperChild helper(argv);
  awaitHello(helper);
  // Both indexes are taken after the hello, so only this session's logs and messages are searched.
  const size_t logFrom = helper.logs().size();
  const size_t from = helper.messages().size();
  const json source = {{"kind", "file"}, {"path", file.string()}, {"paced", true}};
  const double startedAt =
      startSession(helper, {{"sessionId", "paced"}, {"locale", "en-US"}, {"source", source}})
          .json["result"]
          .value("startedAtMs", 0.0);
  // When a paced source of this length should end: startedAt 1000 and 20 s give 21000, and both
  // offsets below are signed against it.
  const double dueMs = startedAt + seconds * 1000;
  PacedEnd r;
  // Allows the file's length plus three minutes for the end to be logged on the loaded core.
  const auto wait = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000) + 180000);
  // waitForLog only tells that the line came; the loop finds its index to read the matching
  // arrival time from logWallMs.
  if (helper.waitForLog("file source reached EOF", wait, logFrom)) {
    for (size_t i = logFrom; i < helper.logs().size(); ++i) {
      if (helper.logs()[i].find("file source reached EOF") != std::string::npos) {
        r.logged = true;
        r.loggedAfterMs = helper.logWallMs()[i] - dueMs;
        break;
      }
    }
  }
  // Waits up to 60 s more for the ended event, searching from the session's first message.
  if (auto ended = helper.waitFor(
          [](const json& m) { return m.value("ev", "") == "captionSourceEnded"; }, 60s, from)) {
    r.ended = true;
    r.endedAfterMs = ended->wallMs - dueMs;
  }
  double last = 0;
  for (size_t i = from; i < helper.messages().size(); ++i) {
    const ChildMessage& m = helper.messages()[i];
    // Only levels read by the due time count, so the gaps describe the paced playback and not what
    // followed it.
    if (m.json.value("ev", "") != "captionLevel" || m.wallMs > dueMs) continue;
    if (last > 0) r.levelGapsMs.push_back(m.wallMs - last);
    last = m.wallMs;
  }
  const double stopSent = wallMs();
  r.stopMs = stopSession(helper, "paced", 60s).wallMs - stopSent;
  // The helper's exit is not kept in the result.
  helper.finish(20s);
  return r;
}

void printPacedEnd(const PacedEnd& p) {
  std::printf("\n  a %.0f s paced file on the busy core\n", kPacedFileSeconds);
  rowHeader();
  row("its end logged (\"[captions] ... reached EOF\") after its length",
      p.logged ? fmt("%+.0f ms", p.loggedAfterMs) : "never", "", "<= 500 ms");
  row("captionSourceEnded after its length", p.ended ? fmt("%+.0f ms", p.endedAfterMs) : "never",
      "", "");
  row("captionLevel inter-arrival p50 / p99 / max", percentiles(p.levelGapsMs, {50, 99, 100}, "ms"),
      "", "200 ms");
  row("stop: ack after", fmt("%.0f ms", p.stopMs), "", "");
}

}  // namespace

void slowFigures(const BenchContext& c) {
  const int core = lastCore();
  // The helper and bare pocketsphinx run through this prefix on the same core the busy loops use.
  const std::vector<std::string> pin{"taskset", "-c", std::to_string(core)};
  const double seconds = c.options.slowSeconds;
  std::printf(
      "\nSlower than real time: the helper pinned to core %d with %d busy loops pinned there "
      "too;\na live session fed with continuous speech for %.0f s, then a %.0f s paced file\n",
      core, c.options.busyLoops, seconds, kPacedFileSeconds);
  std::fflush(stdout);
  // The paced file is built before the busy loops start.
  const auto pacedFile = continuousSpeech(c.corpus, kPacedFileSeconds, false);

  // The loops run until this function returns, covering the bare decode, the live session and the
  // paced file.
  BusyCore busy(core, c.options.busyLoops);
  const BareSegments bare = runBareSegmentsProcess(pacedFile, false, pin);
  // Wall seconds per audio second: 20 s of audio decoded in 30 s gives 1.50x, and any value above
  // 1 means slower than real time.
  const double bareSpeed = bare.wallSeconds / bare.audioSeconds;
  LivePlan plan;
  plan.audio = continuousSpeech(c.corpus, seconds, false);
  plan.seconds = seconds;
  plan.prefix = pin;
  // firstSpeechMs stays 0, the plan's value for audio whose pauses were cut.
  const LiveRun run = runLive(c.options.helperPath, plan);
  const LiveFigures f = measureLive(run);
  const PacedEnd paced = pacedFileEnd(c.options.helperPath, pin, pacedFile, kPacedFileSeconds);

  std::printf(
      "  bare pocketsphinx on the same busy core decodes %.1f s of the speech in %.1f s of wall "
      "time (%.2fx real time)\n",
      bare.audioSeconds, bare.wallSeconds, bareSpeed);
  // The yardstick column's speed uses CPU seconds per audio second, unlike bareSpeed, which uses
  // wall time.
  printLive(f, run, utteranceFigures(bare.session.segments, 0, bare.audioSeconds * 1000),
            bare.exit.cpuSeconds / bare.audioSeconds);
  printPacedEnd(paced);

  const std::string tag = "slow: ";
  c.summary.add(tag + "bare decoding on the busy core (wall / audio)", "",
                fmt("%.2fx real time", bareSpeed), "");
  c.summary.add(tag + "lag of finals p50 / p99 / max", percentiles(f.lagMs, {50, 99, 100}, "ms"),
                "", "bounded");
  c.summary.add(tag + "audio behind at playback end", fmt("%.1f s", f.behindAtPlayEndS), "", "");
  c.summary.add(tag + "skips reported: events / log lines", skips(f), "", "reported");
  c.summary.add(tag + "captionLevel inter-arrival p50 / p99",
                percentiles(f.levelGapsMs, {50, 99}, "ms"), "", "200 ms");
  c.summary.add(tag + "levels at -120 while speech played",
                fmt("%zu of %zu", f.silentLevels, f.levels), "", "0");
  c.summary.add(tag + "no_audio while speech played", fmt("%zu", f.noAudio.size()), "", "0");
  c.summary.add(tag + "20 s paced file: end logged after its length",
                paced.logged ? fmt("%+.0f ms", paced.loggedAfterMs) : "never", "", "<= 500 ms");
  c.summary.add(tag + "20 s paced file: level inter-arrival p50 / p99",
                percentiles(paced.levelGapsMs, {50, 99}, "ms"), "", "200 ms");
}

}  // namespace quorvel::bench

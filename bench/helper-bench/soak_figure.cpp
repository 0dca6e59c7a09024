// The soak: a live session on the test sound server fed with continuous read speech (the
// recordings with their pauses cut out, looped) for the soak's length, then the same with a light
// pink noise under the speech. Bare pocketsphinx decodes three rounds of the same audio for the
// yardstick column (its utterances, and how fast this machine decodes right now).
#include <algorithm>
#include <cstdio>

#include "bench/helper-bench/bare_sphinx.h"
#include "bench/helper-bench/figures.h"
#include "bench/helper-bench/live_session.h"

namespace quorvel::bench {

namespace {

constexpr double kBareRounds = 3;  // rounds of the recordings the yardstick decodes

void soak(const BenchContext& c, bool noise) {
  const double seconds = c.options.soakSeconds;
  const char* what = noise ? "continuous speech with pink noise under it" : "continuous speech";
  std::printf("\nSoak: a live session on the default input fed with %s for %.0f s\n", what,
              seconds);
  std::fflush(stdout);
  const double bareSeconds =
      std::min(seconds, kBareRounds * wavSeconds(speechWithoutPauses(c.corpus)));
  const BareSegments bare =
      runBareSegmentsProcess(continuousSpeech(c.corpus, bareSeconds, noise), false);
  const UtteranceFigures bareFigures =
      utteranceFigures(bare.session.segments, 0, bare.audioSeconds * 1000);
  const double bareRealTime = bare.exit.cpuSeconds / bare.audioSeconds;

  LivePlan plan;
  plan.audio = continuousSpeech(c.corpus, seconds, noise);
  plan.seconds = seconds;
  const LiveRun run = runLive(c.options.helperPath, plan);
  const LiveFigures f = measureLive(run);
  std::printf(
      "  lag: from when the audio of a final's end was played to when the final was read. The "
      "play\n"
      "  clock: the playback's start, placed on the session timeline where the helper's first "
      "word\n"
      "  begins (the audio starts with speech), plus the final's tEndMs from there. Bare\n"
      "  pocketsphinx: %.1f s of the same audio decoded unpaced in a process of its own\n",
      bare.audioSeconds);
  printLive(f, run, bareFigures, bareRealTime);

  const std::string tag = noise ? "soak with noise: " : "soak: ";
  c.summary.add(tag + "longest stretch of speech without a final", fmt("%.1f s", f.longestStretchS),
                fmt("%.1f s", bareFigures.longestStretchS), "<= 15 s");
  c.summary.add(tag + "finals per minute", fmt("%.1f", f.finalsPerMinute),
                fmt("%.1f", bareFigures.finalsPerMinute), "");
  c.summary.add(tag + "longest utterance", fmt("%.1f s", f.longestUtteranceS),
                fmt("%.1f s", bareFigures.longestUtteranceS), "");
  c.summary.add(tag + "lag of finals p50 / p99", percentiles(f.lagMs, {50, 99}, "ms"), "",
                "p99 < 3000 ms");
  c.summary.add(tag + "audio behind at playback end", fmt("%.1f s", f.behindAtPlayEndS), "", "");
  const long from = run.rssWarmKb ? run.rssWarmKb : run.rssRunningKb;
  c.summary.add(tag + "resident memory warm -> end", mib(from) + " -> " + mib(run.rssEndKb), "",
                "growth < 2 MB");
  c.summary.add(tag + "levels at -120 while speech played",
                fmt("%zu of %zu", f.silentLevels, f.levels), "", "0");
  c.summary.add(tag + "no_audio while speech played", fmt("%zu", f.noAudio.size()), "", "0");
  c.summary.add(tag + "bare decoding speed", "", fmt("%.3fx real time", bareRealTime), "");
}

}  // namespace

void soakFigures(const BenchContext& c) {
  soak(c, false);
  soak(c, true);
}

}  // namespace quorvel::bench

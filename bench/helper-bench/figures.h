// The figures of the helper bench, each a part of its own: accuracy and cost next to bare
// pocketsphinx; a long live session on the test sound server (the soak); the same with recognition
// slower than real time; caption latency and churn per engine. Each prints its section and adds
// the figures that carry a goal to the summary.
#pragma once

#include <set>
#include <string>

#include "bench/helper-bench/bench_report.h"
#include "bench/helper-bench/corpus.h"

namespace quorvel::bench {

struct BenchOptions {
  std::string helperPath;
  std::set<std::string> figures;  // of cost, soak, slow, latency
  int helloRuns = 10;
  int pairs = 5;
  double soakSeconds = 1200;  // each live soak (QUORVEL_SOAK_SECONDS)
  double slowSeconds = 300;   // the live session on a busy core (QUORVEL_SLOW_SECONDS)
  int busyLoops = 6;          // busy loops sharing the helper's core (QUORVEL_BUSY_LOOPS)
};

struct BenchContext {
  const BenchOptions& options;
  const Corpus& corpus;
  Summary& summary;
};

// Word error rate, contextual terms, CPU and peak memory next to bare pocketsphinx, time to hello.
void costFigures(const BenchContext& context);
// Live sessions fed with continuous speech, and with noise under it, for options.soakSeconds.
void soakFigures(const BenchContext& context);
// The helper pinned to one core shared with busy loops: a live session and a paced file.
void slowFigures(const BenchContext& context);
// First volatile after speech onset, final after speech end and churn, per engine.
void latencyFigures(const BenchContext& context);

}  // namespace quorvel::bench

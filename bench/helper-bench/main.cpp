// quorvel-helper-bench: live captioning measured through the whole helper, as a host runs it.
// It starts the real quorvel-caption-helper over pipes, runs caption sessions on the librivox
// recordings of pocketsphinx-testdata (file sources, and live on the test sound server), reads
// the JSON lines it writes, and prints, next to bare pocketsphinx on the same audio:
//   cost     word error rate, contextual terms, CPU seconds and peak memory, time to hello;
//   soak     a live session fed with continuous speech, and with noise under it: finals, the
//            lag between audio and its final, levels, no_audio states, memory;
//   slow     the same on one core shared with busy loops, and a paced file's end there;
//   latency  first volatile after speech onset, final after speech end and churn, per engine.
// It ends with a summary of the figures that carry a goal.
//
//   quorvel-helper-bench [--helper PATH] [--figures cost,soak,slow,latency] [--hello-runs N]
//                        [--pairs N] [--soak-seconds S] [--slow-seconds S] [--busy-loops N]
//   quorvel-helper-bench --bare-decode FILE.wav...            (the bare side; the bench starts
//   quorvel-helper-bench --bare-segments [--paced] FILE.wav    itself so)
//
// The soak and slow figures need the test sound server (scripts/test-audio-server.sh, which
// scripts/bench.sh starts) and paplay. QUORVEL_SOAK_SECONDS (default 1200), QUORVEL_SLOW_SECONDS
// (default 300) and QUORVEL_BUSY_LOOPS (default 6) set their lengths and load, and
// QUORVEL_BENCH_FIGURES the figures to run (as --figures); the options win.
// Options starting with --benchmark are accepted and ignored, so that the bench runner may pass
// its usual flags. Exit status 0 when every figure was measured; 1 when one failed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "bench/helper-bench/bare_sphinx.h"
#include "bench/helper-bench/figures.h"
#include "bench/helper-bench/helper_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel::bench;

const char* const kUsage =
    "usage: quorvel-helper-bench [--helper PATH] [--figures cost,soak,slow,latency] "
    "[--hello-runs N] [--pairs N] [--soak-seconds S] [--slow-seconds S] [--busy-loops N]\n";

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

std::set<std::string> figureList(const std::string& list) {
  std::set<std::string> out;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (!name.empty()) out.insert(name);
  }
  return out;
}

int runBench(const BenchOptions& options) {
  const double benchStart = steadyMs();
  quorvel::support::TempDir dir("quorvel-helper-bench");
  const Corpus corpus = loadCorpus(dir.path());
  std::printf("quorvel-caption-helper over pipes: %s\n", options.helperPath.c_str());
  std::printf(
      "audio: %zu librivox recordings, %.1f s; joined with %.0f s of silence after each: %.1f s\n",
      corpus.recordings.size(), corpus.seconds, kJoinedGapSeconds, corpus.joinedSeconds);
  std::printf("captionsStart: locale en-US, fast true (default); 0.1 s chunks on both sides\n\n");
  std::fflush(stdout);

  Summary summary;
  const BenchContext context{options, corpus, summary};
  const std::pair<const char*, void (*)(const BenchContext&)> figures[] = {
      {"cost", costFigures},
      {"latency", latencyFigures},
      {"slow", slowFigures},
      {"soak", soakFigures},
  };
  int status = 0;
  for (const auto& [name, run] : figures) {
    if (!options.figures.count(name)) continue;
    const double start = steadyMs();
    try {
      run(context);
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "quorvel-helper-bench: the %s figures failed: %s\n", name, e.what());
      std::printf("  (the %s figures failed: %s)\n", name, e.what());
      status = 1;
    }
    std::printf("  [%s: %.0f s]\n", name, (steadyMs() - start) / 1000.0);
    std::fflush(stdout);
  }
  summary.print();
  std::printf("\nbench wall time %.1f s\n", (steadyMs() - benchStart) / 1000.0);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  options.helperPath = QUORVEL_HELPER_PATH;
  const char* figures = std::getenv("QUORVEL_BENCH_FIGURES");
  options.figures = figureList(figures && *figures ? figures : "cost,soak,slow,latency");
  options.soakSeconds = envNumber("QUORVEL_SOAK_SECONDS", options.soakSeconds);
  options.slowSeconds = envNumber("QUORVEL_SLOW_SECONDS", options.slowSeconds);
  options.busyLoops = static_cast<int>(envNumber("QUORVEL_BUSY_LOOPS", options.busyLoops));
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--bare-decode")
      return runBareDecode(std::vector<std::string>(argv + i + 1, argv + argc));
    if (a == "--bare-segments" && hasValue) {
      const bool paced = std::string(argv[i + 1]) == "--paced";
      if (paced && i + 2 >= argc) break;
      return runBareSegments(argv[paced ? i + 2 : i + 1], paced);
    }
    if (a == "--helper" && hasValue) {
      options.helperPath = argv[++i];
    } else if (a == "--figures" && hasValue) {
      options.figures = figureList(argv[++i]);
    } else if (a == "--hello-runs" && hasValue) {
      options.helloRuns = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--pairs" && hasValue) {
      options.pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--soak-seconds" && hasValue) {
      options.soakSeconds = std::atof(argv[++i]);
    } else if (a == "--slow-seconds" && hasValue) {
      options.slowSeconds = std::atof(argv[++i]);
    } else if (a == "--busy-loops" && hasValue) {
      options.busyLoops = std::atoi(argv[++i]);
    } else if (a.rfind("--benchmark", 0) == 0) {
      // the bench runner's flags for Google Benchmark binaries
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (options.soakSeconds < 10 || options.slowSeconds < 10 || options.busyLoops < 0) {
    std::fprintf(stderr, "quorvel-helper-bench: the soak and slow runs need at least 10 s\n");
    return 2;
  }
  try {
    return runBench(options);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "quorvel-helper-bench: %s\n", e.what());
    return 1;
  }
}

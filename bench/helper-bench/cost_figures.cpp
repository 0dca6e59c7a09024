// Accuracy and cost of the helper next to bare pocketsphinx: word error rate of the finals, the
// effect of contextual terms, CPU seconds and peak memory in alternating pairs, time to hello.
#include <cstdio>
#include <optional>

#include "bench/helper-bench/bare_sphinx.h"
#include "bench/helper-bench/figures.h"
#include "bench/helper-bench/helper_sessions.h"
#include "tests/support/speech_evaluation.h"

namespace quorvel::bench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Errors and reference words are summed across transcripts, so the rate is pooled (total errors
// over total words) rather than an average of per-file rates; show prints 0.0% when no words were
// added.
struct Errors {
  size_t errors = 0;
  size_t words = 0;
  void add(const std::string& reference, const std::string& hypothesis) {
    const auto e = speech::wordErrors(reference, hypothesis);
    errors += e.errors;
    words += e.referenceWords;
  }
  std::string show() const {
    return fmt("%5.1f%% (%zu/%zu)",
               words ? 100.0 * static_cast<double>(errors) / static_cast<double>(words) : 0.0,
               errors, words);
  }
};

// The same normalization as the error rate is applied first, so case or punctuation cannot hide a
// term.
size_t countWord(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (const auto& w : speech::evaluationWords(text)) n += w == word;
  return n;
}

// The helper writes text for people (sentence case, "I") where bare pocketsphinx writes lower
// case, so transcripts are compared word for word as the error rate counts them.
bool sameWords(const std::string& a, const std::string& b) {
  return speech::evaluationWords(a) == speech::evaluationWords(b);
}

struct TermSet {
  const char* name;
  std::vector<std::string> terms;
};

// Order matters: index 0 must stay the no-terms set, since costFigures reuses the first cost
// pair's helper run for it and printAccuracy compares it with bare; index 1 is read as the
// in-audio set.
const std::vector<TermSet> kTermSets = {
    {"no terms", {}},
    {"in-audio terms [dashwood, prudently]", {"dashwood", "prudently"}},
    {"unrelated terms [kubernetes, spreadsheet, quorvel, tuesday meeting]",
     {"kubernetes", "spreadsheet", "quorvel", "tuesday meeting"}},
};

// One alternating pair of the cost figures: the helper's process and the bare decoder's.
struct CostPair {
  HelperChildExit helper;
  HelperChildExit bare;
};

// The figure is applied to every pair, and the median of the results is taken; with no pairs the
// result is NaN.
template <class F>
double medianOf(const std::vector<CostPair>& pairs, F&& figure) {
  std::vector<double> v;
  for (const auto& p : pairs) v.push_back(figure(p));
  return median(v);
}

// Helper CPU over bare CPU for one pair; medianOf over this yields the median of ratios, which in
// general differs from the ratio of the medians.
double cpuRatio(const CostPair& p) { return p.helper.cpuSeconds / p.bare.cpuSeconds; }
// maxRssKb is divided by 1024, so the figure is in MiB.
double rssMiB(const HelperChildExit& e) { return static_cast<double>(e.maxRssKb) / 1024.0; }

// The cost table: each figure of the helper next to the bare decoder's, as medians of the pairs;
// a ratio is the median of the pairs' own ratios, which cancels what the machine did meanwhile.
void printCost(const char* what, double audioSeconds, const std::vector<CostPair>& pairs,
               const char* cpuGoal, const char* memoryGoal) {
  std::printf("  %s, %.1f s of audio\n", what, audioSeconds);
  std::printf("    %-40s %12s %12s %10s   %s\n", "", "helper", "bare", "ratio", "goal");
  std::printf("    %-40s %10.2f s %10.2f s %9.3fx   %s\n", "CPU, user + system",
              medianOf(pairs, [](const CostPair& p) { return p.helper.cpuSeconds; }),
              medianOf(pairs, [](const CostPair& p) { return p.bare.cpuSeconds; }),
              medianOf(pairs, cpuRatio), cpuGoal);
  // The user and system lines split the CPU figure and carry no goal; each ratio is again the
  // median of per-pair ratios.
  std::printf(
      "    %-40s %10.2f s %10.2f s %9.3fx\n", "  user",
      medianOf(pairs, [](const CostPair& p) { return p.helper.userSeconds; }),
      medianOf(pairs, [](const CostPair& p) { return p.bare.userSeconds; }),
      medianOf(pairs, [](const CostPair& p) { return p.helper.userSeconds / p.bare.userSeconds; }));
  std::printf("    %-40s %10.2f s %10.2f s %9.3fx\n", "  system",
              medianOf(pairs, [](const CostPair& p) { return p.helper.systemSeconds; }),
              medianOf(pairs, [](const CostPair& p) { return p.bare.systemSeconds; }),
              medianOf(pairs, [](const CostPair& p) {
                return p.helper.systemSeconds / p.bare.systemSeconds;
              }));
  std::printf("    %-40s %8.1f MiB %8.1f MiB %9.3fx   %s\n", "peak memory (ru_maxrss)",
              medianOf(pairs, [](const CostPair& p) { return rssMiB(p.helper); }),
              medianOf(pairs, [](const CostPair& p) { return rssMiB(p.bare); }),
              medianOf(pairs, [](const CostPair& p) { return rssMiB(p.helper) / rssMiB(p.bare); }),
              memoryGoal);
  std::string each;
  // Per-pair ratios are listed unsorted, in run order, so drift over the run shows.
  for (const auto& p : pairs) each += fmt(" %.3f", cpuRatio(p));
  std::printf("    %-40s%s\n", "CPU ratio of each pair, in run order:", each.c_str());
}

// Time to hello, the libraries loaded by then, and what an idle helper costs (start-up,
// capability probe, exit).
struct IdleRuns {
  std::vector<double> helloMs, cpu, libraries, rssKb;
};

// Each run spawns the helper, waits up to 15 s for its hello event, records the hello time against
// the spawn time on the steady clock, then ends the helper and records its CPU and peak memory; a
// missing hello or a nonzero exit throws.
IdleRuns idleRuns(const std::string& helperPath, int runs) {
  IdleRuns r;
  for (int i = 0; i < runs; ++i) {
    HelperChild helper({helperPath});
    auto hello = helper.waitFor([](const json& m) { return m.value("ev", "") == "hello"; }, 15s);
    if (!hello) throw Failure("the helper wrote no hello within 15 s");
    r.helloMs.push_back(hello->steadyMs - helper.spawnedSteadyMs());
    // Runs without a library count are skipped, so libraries can hold fewer entries than helloMs,
    // and its median is NaN when it holds none.
    if (auto n = helper.mappedLibraries()) r.libraries.push_back(static_cast<double>(*n));
    HelperChildExit e = helper.finish(15s);
    if (e.status != 0)
      throw Failure("an idle helper exited with status " + std::to_string(e.status));
    r.cpu.push_back(e.cpuSeconds);
    r.rssKb.push_back(static_cast<double>(e.maxRssKb));
  }
  return r;
}

// The runs of the cost figures: alternating pairs of the helper (one unpaced session per
// recording, no terms) against a bare process (one decoder per recording); then the joined
// recording, one session against one decoder. Which side of a pair runs first alternates, so
// that a machine getting busier or quieter favours neither. The first pair's runs are kept for
// the accuracy figures.
struct CostRuns {
  std::vector<CostPair> perFile, joined;
  std::optional<HelperRun> helperPerFile, helperJoined;
  std::optional<BareRun> barePerFile, bareJoined;
};

CostRuns costRuns(const BenchContext& c) {
  std::vector<fs::path> files;
  std::vector<SessionPlan> perFile;
  // One helper plan per recording, in the same order as the files the bare side decodes, so their
  // outputs can be compared by index.
  for (const auto& r : c.corpus.recordings) {
    files.push_back(r.path);
    perFile.push_back({r.path, false, 60s});
  }
  CostRuns runs;
  // Each iteration runs a per-file pair and then a joined pair; within both, the helper goes first
  // on even iterations and the bare decoder first on odd ones.
  for (int i = 0; i < c.options.pairs; ++i) {
    auto pair = [&](const std::vector<SessionPlan>& plans, const std::vector<fs::path>& bareFiles,
                    std::optional<HelperRun>& keepHelper, std::optional<BareRun>& keepBare) {
      std::optional<HelperRun> h;
      std::optional<BareRun> b;
      if (i % 2 == 0) {
        h = runHelper(c.options.helperPath, plans, {});
        b = runBare(bareFiles);
      } else {
        b = runBare(bareFiles);
        h = runHelper(c.options.helperPath, plans, {});
      }
      CostPair p{h->exit, b->exit};
      // Only the first iteration's runs are kept, for the accuracy figures; later iterations
      // contribute only their exit costs.
      if (!keepHelper) keepHelper = std::move(h);
      if (!keepBare) keepBare = std::move(b);
      return p;
    };
    runs.perFile.push_back(pair(perFile, files, runs.helperPerFile, runs.barePerFile));
    runs.joined.push_back(pair({{c.corpus.joined, false, 60s}}, {c.corpus.joined},
                               runs.helperJoined, runs.bareJoined));
  }
  return runs;
}

// termRuns[t].sessions[i] and the bare transcripts[i] are indexed by recording position, so all
// must follow corpus order; barePerFile and the joined runs are set only when at least one pair
// ran.
void printAccuracy(const BenchContext& c, const CostRuns& runs,
                   const std::vector<HelperRun>& termRuns) {
  const Corpus& corpus = c.corpus;
  std::printf("Word error rate of the finals' text against the transcription\n");
  Errors bareErrors;
  for (size_t i = 0; i < corpus.recordings.size(); ++i)
    bareErrors.add(corpus.recordings[i].reference, runs.barePerFile->transcripts[i]);
  line("bare pocketsphinx, one decoder per recording", bareErrors.show());
  std::vector<Errors> termErrors(kTermSets.size());
  size_t identical = 0;
  for (size_t t = 0; t < kTermSets.size(); ++t) {
    for (size_t i = 0; i < corpus.recordings.size(); ++i) {
      const std::string text = termRuns[t].sessions[i].finalsText();
      termErrors[t].add(corpus.recordings[i].reference, text);
      // identical counts recordings where the no-terms helper gives the same words as bare; the
      // other term sets do not count.
      if (t == 0 && sameWords(text, runs.barePerFile->transcripts[i])) ++identical;
    }
  }
  line("helper, one session per recording, unpaced, no terms",
       termErrors[0].show() +
           fmt("   same words as bare: %zu/%zu", identical, corpus.recordings.size()));
  Errors bareJoined, helperJoined;
  bareJoined.add(corpus.joinedReference, runs.bareJoined->transcripts[0]);
  const std::string joinedText = runs.helperJoined->sessions[0].finalsText();
  helperJoined.add(corpus.joinedReference, joinedText);
  line("bare pocketsphinx, joined recording, one decoder", bareJoined.show());
  line("helper, joined recording, one session, unpaced",
       helperJoined.show() + (sameWords(joinedText, runs.bareJoined->transcripts[0])
                                  ? "   same words as bare"
                                  : "   DIFFERS from bare"));
  // Every recording where the no-terms helper's words differ from bare is printed with both texts.
  for (size_t i = 0; i < corpus.recordings.size(); ++i) {
    const std::string text = termRuns[0].sessions[i].finalsText();
    if (!sameWords(text, runs.barePerFile->transcripts[i])) {
      std::printf("    %s differs:\n      bare:   %s\n      helper: %s\n",
                  corpus.recordings[i].id.c_str(), runs.barePerFile->transcripts[i].c_str(),
                  text.c_str());
    }
  }
  std::printf("\nContextual terms in captionsStart (one session per recording, unpaced)\n");
  for (size_t t = 0; t < kTermSets.size(); ++t) {
    std::string all;
    // All finals of a term set are concatenated so each in-audio term is counted across every
    // recording at once.
    for (const auto& s : termRuns[t].sessions) all += ' ' + s.finalsText();
    line(kTermSets[t].name,
         termErrors[t].show() + fmt("   \"dashwood\" x%zu, \"prudently\" x%zu",
                                    countWord(all, "dashwood"), countWord(all, "prudently")));
  }
  // The note about where the terms occur is printed as given and is not checked against the
  // reference.
  std::printf("    (the reference has \"dashwood\" x1 and \"prudently\" x1, both in %s)\n",
              corpus.recordings[0].id.c_str());
  std::printf("    with in-audio terms, first recording: %s\n",
              termRuns[1].sessions[0].finalsText().c_str());
}

void printSingleRuns(const BenchContext& c, const CostRuns& runs,
                     const std::vector<HelperRun>& termRuns, const IdleRuns& idle) {
  std::printf("\nCPU seconds of single runs (user + system of the whole process, from wait4)\n");
  for (size_t t = 0; t < kTermSets.size(); ++t) {
    const double cpu = termRuns[t].exit.cpuSeconds;
    const std::string label = std::string("helper, 5 sessions, ") + kTermSets[t].name;
    // Labels are cut to 58 characters, the width of line's label column; the real-time factor is
    // CPU over the recordings' speech seconds, e.g. 3 s of CPU over 150 s of audio reads 0.020x.
    line(label.substr(0, 58), fmt("%.2f s   %.3f x real time", cpu, cpu / c.corpus.seconds));
  }
  double idleCpu = 0;
  for (double v : idle.cpu) idleCpu += v;
  // The mean is reported as 0 when no idle runs were made.
  line("idle helper (spawn, hello, end of input), mean",
       fmt("%.3f s", idle.cpu.empty() ? 0.0 : idleCpu / static_cast<double>(idle.cpu.size())));

  std::printf("\nPeak resident memory of single runs\n");
  line("helper, 5 sessions, no terms (VmHWM before exit / ru_maxrss)",
       mib(termRuns[0].peakKb) + " / " + mib(termRuns[0].exit.maxRssKb));
  line("helper, 5 sessions, in-audio terms (VmHWM / ru_maxrss)",
       mib(termRuns[1].peakKb) + " / " + mib(termRuns[1].exit.maxRssKb));
  line("helper, joined recording unpaced (VmHWM / ru_maxrss)",
       mib(runs.helperJoined->peakKb) + " / " + mib(runs.helperJoined->exit.maxRssKb));
  for (size_t t = 0; t < kTermSets.size(); ++t) {
    std::string after;
    for (const auto& s : termRuns[t].sessions)
      after += (after.empty() ? "" : ", ") + fmt("%.0f", s.residentAfterKb / 1024.0);
    line(("helper VmRSS after each stop, MiB, " + std::string(kTermSets[t].name)).substr(0, 58),
         after);
  }
  std::printf(
      "    (a stopped session's decoder stays loaded for the next session for a minute, then is "
      "freed)\n");
  // The idle memory line is left out when no idle runs were made.
  if (!idle.rssKb.empty())
    line("idle helper (ru_maxrss, median)", mib(static_cast<long>(median(idle.rssKb))));
}

}  // namespace

void costFigures(const BenchContext& c) {
  // Idle helpers run first, then the cost pairs, then one extra helper run for each term set after
  // the first.
  const IdleRuns idle = idleRuns(c.options.helperPath, c.options.helloRuns);
  CostRuns runs = costRuns(c);
  std::vector<SessionPlan> perFile;
  for (const auto& r : c.corpus.recordings) perFile.push_back({r.path, false, 60s});
  std::vector<HelperRun> termRuns;
  // The no-terms run is the first pair's per-file helper run, reused rather than run again; this
  // needs at least one pair, since helperPerFile is set only inside costRuns' loop.
  termRuns.push_back(*runs.helperPerFile);
  for (size_t t = 1; t < kTermSets.size(); ++t)
    termRuns.push_back(runHelper(c.options.helperPath, perFile, kTermSets[t].terms));

  printAccuracy(c, runs, termRuns);
  std::printf(
      "\nCost next to bare pocketsphinx: medians of %d alternating pairs on the same files (wait4 "
      "of each process)\n",
      c.options.pairs);
  printCost("one session per recording / one decoder per recording", c.corpus.seconds, runs.perFile,
            "<= 1.05x", "<= 130 MiB");
  std::printf(
      "    the helper keeps its decoder for the next session; the bare side loads the model for "
      "each recording\n");
  printCost("the joined recording: one session / one decoder", c.corpus.joinedSeconds, runs.joined,
            "<= 1.0x", "<= 125 MiB");
  // Time to hello and the library count have no bare counterpart, hence the dashes in the bare
  // column.
  std::printf("  %-42s %10.1f ms %12s %10s   %s\n", "time to hello, p50", median(idle.helloMs), "-",
              "", "<= 50 ms");
  std::printf("  %-42s %13.0f %12s\n", "shared libraries mapped at hello", median(idle.libraries),
              "-");
  printSingleRuns(c, runs, termRuns, idle);

  // Only the joined-recording CPU and the two peak memory figures go into the summary; the CPU
  // entry shows the median helper seconds next to the median of per-pair ratios.
  const double helperCpu =
      medianOf(runs.joined, [](const CostPair& p) { return p.helper.cpuSeconds; });
  const double bareCpu = medianOf(runs.joined, [](const CostPair& p) { return p.bare.cpuSeconds; });
  c.summary.add("CPU, joined recording unpaced (median of pairs)",
                fmt("%.2f s (%.3fx bare)", helperCpu, medianOf(runs.joined, cpuRatio)),
                fmt("%.2f s", bareCpu), "<= 1.0x bare");
  c.summary.add(
      "peak memory, joined recording (ru_maxrss)",
      fmt("%.1f MiB", medianOf(runs.joined, [](const CostPair& p) { return rssMiB(p.helper); })),
      fmt("%.1f MiB", medianOf(runs.joined, [](const CostPair& p) { return rssMiB(p.bare); })),
      "<= 125 MiB");
  c.summary.add(
      "peak memory, one session per recording (ru_maxrss)",
      fmt("%.1f MiB", medianOf(runs.perFile, [](const CostPair& p) { return rssMiB(p.helper); })),
      fmt("%.1f MiB", medianOf(runs.perFile, [](const CostPair& p) { return rssMiB(p.bare); })),
      "<= 130 MiB");
}

}  // namespace quorvel::bench

// Bare pocketsphinx, the yardstick for the helper: recordings decoded straight through the
// library in 0.1 s chunks, one fresh decoder per recording, utterances following the recognizer's
// voice detector exactly as the speech service does (an utterance ends when speech ends). It runs
// in a process of its own (the bench starts itself with --bare-decode or --bare-segments) so that
// its CPU time and peak memory are measured the same way as the helper's, and so that it can be
// pinned to a busy core as the helper is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bench/helper-bench/helper_child.h"
#include "bench/helper-bench/helper_sessions.h"

namespace quorvel::bench {

// The process side of --bare-decode: decodes each 16 kHz 16-bit WAV file and writes its
// transcript as one line on standard output. Returns the exit status: 0, or 1 when a file or the
// model cannot be read.
int runBareDecode(const std::vector<std::string>& files);

// The process side of --bare-segments: decodes one file and writes what a host would see of it,
// in the helper's own lines: a start ack with startedAtMs, volatile segments (the hypothesis when
// it changed, at most one per 250 ms of audio), a final segment per utterance with its words'
// times, and captionSourceEnded. Paced, each 0.1 s chunk is fed when its first sample is due, as
// the helper's paced file source hands it over.
int runBareSegments(const std::string& file, bool paced);

// The caller's side: the transcripts of the files, and the process's cost.
struct BareRun {
  std::vector<std::string> transcripts;
  HelperChildExit exit;
};
BareRun runBare(const std::vector<std::filesystem::path>& files);

// The caller's side of --bare-segments; `prefix` goes before the program (taskset -c N).
struct BareSegments {
  Session session;
  HelperChildExit exit;
  double wallSeconds = 0;  // from spawn to exit
  double audioSeconds = 0;
};
BareSegments runBareSegmentsProcess(const std::filesystem::path& file, bool paced,
                                    const std::vector<std::string>& prefix = {});

}  // namespace quorvel::bench

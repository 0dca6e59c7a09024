/*
 * Implements both ends of the bare pocketsphinx yardstick. On the process side, a 16 kHz recording
 * is fed in kChunk pieces to speech::bareSphinxDecode or to a BareSphinxStream, and the output is
 * printed as plain transcripts or as helper-style JSON lines through writeLine, with SegmentWriter
 * numbering the segments and throttling the volatile ones. On the caller side, this same
 * executable is started again through /proc/self/exe with --bare-decode or --bare-segments under
 * HelperChild, its lines are collected, and Failure is thrown when the child fails or its output
 * does not add up.
 */
#include "bench/helper-bench/bare_sphinx.h"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/helper-bench/bench_report.h"
#include "tests/support/bare_sphinx_decode.h"
#include "tests/support/wav_file.h"

namespace quorvel::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The file producer hands the analyzer 0.1 s chunks; the same size here keeps the two sides
// decoding identical calls.
constexpr size_t kChunk = 1600;
constexpr int64_t kVolatileEveryMs = 250;

// Both an unreadable file and a sample rate other than 16000 produce a message on stderr and
// nullopt; only the rate is checked here.
std::optional<support::WavAudio> readSpeech(const std::string& file) {
  auto wav = support::readMonoWav(file);
  if (!wav || wav->sampleRate != 16000) {
    std::fprintf(stderr, "%s: not a 16 kHz 16-bit WAV file\n", file.c_str());
    return std::nullopt;
  }
  return wav;
}

// Each message is one line, and stdout is flushed at once so the parent reading the pipe gets
// every line as it is written rather than when the buffer fills.
void writeLine(const json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// Writes the bare decoder's output as the helper's lines.
class SegmentWriter {
 public:
  // A volatile segment goes out only when the hypothesis is non-empty, differs from the last one
  // sent, and at least kVolatileEveryMs of audio has been fed since then; e.g. new hypotheses at
  // 1000 and 1200 ms give one segment, at 1000 and 1300 ms two.
  void volatileText(const std::string& text, int64_t startMs, int64_t fedMs) {
    if (text.empty() || text == lastVolatile_ || fedMs - lastVolatileMs_ < kVolatileEveryMs) return;
    lastVolatile_ = text;
    lastVolatileMs_ = fedMs;
    segment("volatile", startMs, fedMs, text);
  }
  // Clearing the last hypothesis lets the next utterance's first hypothesis out even when its text
  // repeats; the throttle time is left as it was.
  void final(const speech::BareSphinxStream::Utterance& u) {
    lastVolatile_.clear();
    segment("final", u.startMs, u.endMs, u.text);
  }

 private:
  // seq_ is pre-incremented, so numbering starts at 1 and volatile and final segments share one
  // sequence; tEndMs is raised to tStartMs so no segment has a negative span.
  void segment(const char* kind, int64_t startMs, int64_t endMs, const std::string& text) {
    writeLine({{"t", "evt"},
               {"ev", "captionSegment"},
               {"data",
                {{"sessionId", "bare"},
                 {"seq", ++seq_},
                 {"kind", kind},
                 {"tStartMs", startMs},
                 {"tEndMs", std::max(startMs, endMs)},
                 {"text", text}}}});
  }
  int64_t seq_ = 0;
  std::string lastVolatile_;
  // Starting at minus the interval makes the time check pass for any fedMs of 0 or more, so the
  // first non-empty hypothesis is sent.
  int64_t lastVolatileMs_ = -kVolatileEveryMs;
};

}  // namespace

// Every file gets a fresh decode; the first bad file or model failure ends the run with status 1,
// after the transcripts of earlier files.
int runBareDecode(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    auto wav = readSpeech(file);
    if (!wav) return 1;
    const std::optional<std::string> text = speech::bareSphinxDecode(wav->samples, kChunk);
    if (!text) {
      std::fprintf(stderr, "cannot load the en-US model\n");
      return 1;
    }
    std::printf("%s\n", text->c_str());
  }
  std::fflush(stdout);
  return 0;
}

// The ack is written before any audio is fed, and startedAtMs is wall-clock time while pacing uses
// the steady clock from the recorded start.
int runBareSegments(const std::string& file, bool paced) {
  auto wav = readSpeech(file);
  if (!wav) return 1;
  auto stream = speech::BareSphinxStream::open();
  if (!stream) {
    std::fprintf(stderr, "cannot load the en-US model\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  writeLine({{"t", "ack"}, {"id", "start-bare"}, {"result", {{"startedAtMs", wallMs()}}}});
  SegmentWriter out;
  int64_t speechFromMs = 0;
  const auto& s = wav->samples;
  for (size_t at = 0; at < s.size(); at += kChunk) {
    // Truncating sample-to-ms conversion at 16 kHz; with 1600-sample chunks each step is exactly
    // 100 ms, e.g. sample 3200 is due at 200 ms.
    const auto atMs = static_cast<int64_t>(at * 1000 / 16000);
    if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(atMs));
    // Speech start is found by comparing inSpeech before and after the feed, so speechFromMs is
    // the start of the chunk in which speech began, to 100 ms resolution.
    const bool wasInSpeech = stream->inSpeech();
    const size_t n = std::min(kChunk, s.size() - at);
    const auto ended = stream->feed(s.data() + at, n);
    if (!wasInSpeech && stream->inSpeech()) speechFromMs = atMs;
    if (ended) out.final(*ended);
    // Volatile segments end at the end of the audio fed so far; the last chunk may be shorter than
    // kChunk.
    const auto fedMs = static_cast<int64_t>((at + n) * 1000 / 16000);
    out.volatileText(stream->partial(), speechFromMs, fedMs);
  }
  // finish closes an utterance still open at the end of the file, so audio that ends mid-speech
  // still yields a final.
  if (const auto last = stream->finish()) out.final(*last);
  writeLine({{"t", "evt"},
             {"ev", "captionSourceEnded"},
             {"data", {{"sessionId", "bare"}, {"audioMs", wav->durationMs()}}}});
  return 0;
}

// A nonzero status or a line count other than the file count throws with the child's logs, so for
// callers transcripts[i] belongs to files[i].
BareRun runBare(const std::vector<fs::path>& files) {
  std::vector<std::string> argv{fs::read_symlink("/proc/self/exe").string(), "--bare-decode"};
  for (const auto& f : files) argv.push_back(f.string());
  HelperChild bare(argv);
  BareRun run;
  run.exit = bare.finish(120s);
  run.transcripts = bare.outputLines();
  if (run.exit.status != 0 || run.transcripts.size() != files.size()) {
    std::string why;
    for (const auto& l : bare.logs()) why += " " + l;
    throw Failure("the bare decoder failed (status " + std::to_string(run.exit.status) +
                  "):" + why);
  }
  return run;
}

// The prefix command wraps this executable; the child gets 60 s for the start ack and two hours
// for captionSourceEnded, and a missing ack skips the second wait. wallSeconds runs from just
// before spawning until after finish.
BareSegments runBareSegmentsProcess(const fs::path& file, bool paced,
                                    const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {fs::read_symlink("/proc/self/exe").string(), "--bare-segments"});
  if (paced) argv.push_back("--paced");
  argv.push_back(file.string());
  BareSegments run;
  const double spawned = steadyMs();
  HelperChild bare(argv);
  auto started = bare.waitFor(replyTo("start-bare"), 60s);
  const bool ended =
      started &&
      bare.waitFor([](const json& m) { return m.value("ev", "") == "captionSourceEnded"; },
                   std::chrono::hours(2));
  run.exit = bare.finish(30s);
  run.wallSeconds = (steadyMs() - spawned) / 1000.0;
  if (!ended || run.exit.status != 0) {
    std::string why;
    for (const auto& l : bare.logs()) why += " " + l;
    throw Failure("the bare decoder failed on " + file.string() + ":" + why);
  }
  // The duration comes from captionSourceEnded; if several arrive, the last one wins.
  run.session.startedAtMs = started->json["result"].value("startedAtMs", 0.0);
  run.session.segments = segmentsOf(bare.messages(), 0, "bare");
  for (const auto& m : bare.messages()) {
    if (m.json.value("ev", "") == "captionSourceEnded")
      run.audioSeconds = m.json["data"].value("audioMs", 0.0) / 1000.0;
  }
  return run;
}

}  // namespace quorvel::bench

/*
 * Builds the bench's audio from the librivox test recordings. loadCorpus reads fileids and
 * transcription, requires every recording to be 16 kHz, attaches a normalized reference, and
 * writes a joined file with silence after each recording; the other functions derive files from
 * that Corpus. speechWithoutPauses and continuousSpeech run ffmpeg and reuse files already present
 * in the directory, while utterancesWithGaps trims each recording with loudFrame and writes its
 * file on every call.
 */
#include "bench/helper-bench/corpus.h"

#include <cmath>
#include <fstream>

#include "bench/helper-bench/bench_report.h"
#include "tests/support/child_process.h"
#include "tests/support/speech_evaluation.h"
#include "tests/support/wav_file.h"

namespace quorvel::bench {

namespace fs = std::filesystem;
using support::WavAudio;

namespace {

std::string joinWords(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Throws Failure for an unreadable file or a rate other than kSampleRate, and returns the audio by
// value.
WavAudio readRecording(const fs::path& path) {
  auto wav = support::readMonoWav(path);
  if (!wav || wav->sampleRate != kSampleRate)
    throw Failure(path.string() + ": not a 16 kHz 16-bit WAV file");
  return *wav;
}

void write(const fs::path& path, const WavAudio& audio) {
  if (!support::writeWav(path, audio)) throw Failure("cannot write " + path.string());
}

// The index of the first (or, backwards, the last) 10 ms frame above -35 dBFS.
size_t loudFrame(const std::vector<int16_t>& s, bool backwards) {
  // 160 samples per 10 ms frame; the threshold is full scale lowered by 35 dB, about 582 in sample
  // units.
  constexpr size_t kFrame = kSampleRate / 100;
  const double threshold = 32768.0 * std::pow(10.0, -35.0 / 20.0);
  // A trailing partial frame is never examined.
  const size_t frames = s.size() / kFrame;
  for (size_t k = 0; k < frames; ++k) {
    const size_t f = backwards ? frames - 1 - k : k;
    double sum = 0;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) sum += static_cast<double>(s[i]) * s[i];
    if (std::sqrt(sum / kFrame) >= threshold) return f;
  }
  // With no loud frame, a forward search returns frames and a backward one 0, so for any recording
  // of at least one frame the caller sees first >= last and treats it as holding no speech.
  return backwards ? 0 : frames;
}

}  // namespace

Corpus loadCorpus(const fs::path& dir) {
  Corpus c;
  c.dir = dir;
  std::vector<std::string> lines;
  // The streams are not checked: a missing transcription leaves every reference empty, which then
  // throws below, and a missing fileids yields no recordings, which also throws.
  std::ifstream transcription(kLibrivox / "transcription");
  for (std::string line; std::getline(transcription, line);) lines.push_back(line);
  std::ifstream ids(kLibrivox / "fileids");
  WavAudio joined;
  joined.sampleRate = kSampleRate;
  std::vector<std::string> references;
  for (std::string id; std::getline(ids, id);) {
    if (id.empty()) continue;
    Recording r;
    r.id = id;
    r.path = kLibrivox / (id + ".wav");
    const WavAudio wav = readRecording(r.path);
    // A line matches when it contains "(id)"; if several match, the last one wins.
    for (const auto& line : lines) {
      if (line.find("(" + id + ")") != std::string::npos)
        r.reference = joinWords(speech::evaluationWords(line));
    }
    if (r.reference.empty()) throw Failure("no transcription for " + id);
    r.seconds = static_cast<double>(wav.samples.size()) / kSampleRate;
    c.seconds += r.seconds;
    joined.samples.insert(joined.samples.end(), wav.samples.begin(), wav.samples.end());
    // The last recording gets its gap too, so joinedSeconds exceeds the recordings' total by
    // kJoinedGapSeconds per recording.
    joined.appendSilence(static_cast<int64_t>(kJoinedGapSeconds * 1000));
    references.push_back(r.reference);
    c.recordings.push_back(std::move(r));
  }
  if (c.recordings.empty()) throw Failure("no recordings under " + kLibrivox.string());
  c.joined = dir / "librivox-joined.wav";
  write(c.joined, joined);
  c.joinedReference = joinWords(references);
  c.joinedSeconds = static_cast<double>(joined.samples.size()) / kSampleRate;
  return c;
}

// stdin and stdout go to /dev/null and stderr is inherited, so with -v error only ffmpeg's errors
// reach the console; a timeout after ten minutes or a nonzero status throws, naming the last
// argument, which every caller here sets to the output path.
void runFfmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  support::ChildProcess ffmpeg({.argv = argv,
                                .in = support::ChildProcess::Stream::devNull,
                                .out = support::ChildProcess::Stream::devNull,
                                .err = support::ChildProcess::Stream::inherit});
  const auto exit = ffmpeg.waitForExit(std::chrono::minutes(10));
  if (!exit || exit->status != 0) throw Failure("ffmpeg failed: " + argv.back());
}

fs::path speechWithoutPauses(const Corpus& corpus) {
  const fs::path cut = corpus.dir / "librivox-pauses-cut.wav";
  // An existing file is reused as it is, even if the corpus it came from has changed.
  if (!fs::exists(cut)) {
    runFfmpeg({"-i", corpus.joined.string(), "-af",
               "silenceremove=start_periods=1:start_threshold=-35dB:stop_periods=-1:"
               "stop_duration=0.1:stop_threshold=-35dB",
               cut.string()});
  }
  return cut;
}

fs::path continuousSpeech(const Corpus& corpus, double seconds, bool noise) {
  const fs::path cut = speechWithoutPauses(corpus);
  const fs::path out =
      corpus.dir / fmt("continuous-%.0fs%s.wav", seconds, noise ? "-pink-noise" : "");
  if (fs::exists(out)) return out;
  // -stream_loop -1 repeats the input endlessly; -t below sets the length, and with noise, amix's
  // duration=first follows the looped speech while normalize=0 leaves both levels unscaled.
  std::vector<std::string> args{"-stream_loop", "-1", "-i", cut.string()};
  if (noise) {
    // Pink noise at amplitude 0.06 reads about -39 dBFS; the speech about -23 dBFS.
    args.insert(
        args.end(),
        {"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.06:sample_rate=16000:seed=16",
         "-filter_complex", "[0:a][1:a]amix=inputs=2:duration=first:normalize=0"});
  }
  // Output is forced to 16 kHz mono 16-bit PCM, the format readRecording accepts.
  args.insert(args.end(), {"-t", fmt("%.3f", seconds), "-ac", "1", "-ar", "16000", "-c:a",
                           "pcm_s16le", out.string()});
  runFfmpeg(args);
  return out;
}

SpokenFile utterancesWithGaps(const Corpus& corpus, double gapSeconds) {
  SpokenFile f;
  f.path = corpus.dir / fmt("utterances-%.1fs-gaps.wav", gapSeconds);
  WavAudio out;
  out.sampleRate = kSampleRate;
  const auto gapMs = static_cast<int64_t>(gapSeconds * 1000);
  constexpr size_t kFrame = kSampleRate / 100;
  for (const Recording& r : corpus.recordings) {
    out.appendSilence(gapMs);
    const WavAudio wav = readRecording(r.path);
    const size_t first = loudFrame(wav.samples, false) * kFrame;
    // last is one frame past the last loud frame, capped at the sample count.
    const size_t last = std::min(wav.samples.size(), (loudFrame(wav.samples, true) + 1) * kFrame);
    if (first >= last) throw Failure(r.path.string() + " holds no speech");
    // Start and end are read from the output length before and after the insert, so both include
    // every gap appended so far.
    const double startMs = static_cast<double>(out.samples.size()) * 1000.0 / kSampleRate;
    out.samples.insert(out.samples.end(), wav.samples.begin() + static_cast<ptrdiff_t>(first),
                       wav.samples.begin() + static_cast<ptrdiff_t>(last));
    f.speech.emplace_back(startMs, static_cast<double>(out.samples.size()) * 1000.0 / kSampleRate);
  }
  out.appendSilence(gapMs);
  write(f.path, out);
  f.seconds = static_cast<double>(out.samples.size()) / kSampleRate;
  return f;
}

double wavSeconds(const fs::path& path) {
  const WavAudio wav = readRecording(path);
  return static_cast<double>(wav.samples.size()) / kSampleRate;
}

}  // namespace quorvel::bench

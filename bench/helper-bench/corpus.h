// The audio of the helper bench: the librivox recordings of pocketsphinx-testdata with their
// transcriptions, and the files made from them (joined with gaps of silence, joined with their
// pauses cut out and looped into continuous speech, with noise under it).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::bench {

inline const std::filesystem::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";
constexpr int kSampleRate = 16000;

struct Recording {
  std::string id;
  std::filesystem::path path;
  std::string reference;  // lower-case words only
  double seconds = 0;
};

struct Corpus {
  std::filesystem::path dir;  // where the made files go
  std::vector<Recording> recordings;
  std::filesystem::path joined;  // every recording followed by kJoinedGapSeconds of silence
  std::string joinedReference;   // their references in order
  double seconds = 0;            // speech recordings alone
  double joinedSeconds = 0;
};
constexpr double kJoinedGapSeconds = 1.0;

// Reads the recordings and writes the joined file into `dir`; throws Failure.
Corpus loadCorpus(const std::filesystem::path& dir);

// Runs ffmpeg with these arguments (after "-v error -y"); throws Failure when it fails.
void runFfmpeg(const std::vector<std::string>& args);

// The recordings joined with their pauses cut out (silenceremove below -35 dBFS). Made once.
std::filesystem::path speechWithoutPauses(const Corpus& corpus);

// Continuous read speech: speechWithoutPauses looped to `seconds`; with `noise`, a light pink noise
// (about 15 dB under the speech, so it never reads as silence) mixed under it. Made once per name.
std::filesystem::path continuousSpeech(const Corpus& corpus, double seconds, bool noise);

// Utterances with known boundaries: each recording with its leading and trailing silence trimmed
// (its first and last 10 ms frame above -35 dBFS), after `gapSeconds` of silence, and that much
// silence at the end. `speech` holds each utterance's [start, end) in ms of the file.
struct SpokenFile {
  std::filesystem::path path;
  double seconds = 0;
  std::vector<std::pair<double, double>> speech;
};
SpokenFile utterancesWithGaps(const Corpus& corpus, double gapSeconds);

// The seconds of a 16 kHz mono WAV file; throws Failure when it cannot be read.
double wavSeconds(const std::filesystem::path& path);

}  // namespace quorvel::bench

// Bare pocketsphinx, the yardstick for the speech service and the helper: a recording decoded
// straight through the library in chunks of a fixed size by one fresh decoder with the search
// settings the service's decoders use, utterances following the recognizer's voice detector
// exactly as the speech service does (an utterance ends when speech ends), so that both must
// agree word for word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::speech {

// One decoder fed chunk by chunk, for the benchmarks that watch its hypotheses and utterances
// as they come (a paced feed, utterance lengths). Threads: one thread uses an object.
class BareSphinxStream {
 public:
  struct Utterance {
    std::string text;     // fillers and pronunciation variants removed; never empty
    int64_t startMs = 0;  // the first word's start, in ms of the audio fed since open()
    int64_t endMs = 0;    // the last word's end
  };

  // Nothing when the system's en-US model cannot be loaded.
  static std::unique_ptr<BareSphinxStream> open();
  ~BareSphinxStream();
  BareSphinxStream(const BareSphinxStream&) = delete;
  BareSphinxStream& operator=(const BareSphinxStream&) = delete;

  // Feeds 16 kHz mono samples; the utterance they ended (speech went from present to absent),
  // when it had words.
  std::optional<Utterance> feed(const int16_t* samples, size_t count);
  // The hypothesis of the utterance under way, cleaned as a final's text; empty without speech.
  std::string partial();
  // Whether the voice detector has heard speech since the last utterance ended.
  bool inSpeech() const { return inSpeech_; }
  // Ends the last utterance (at the end of the audio); its result when it had words.
  std::optional<Utterance> finish();

 private:
  struct Decoder;
  explicit BareSphinxStream(std::unique_ptr<Decoder> decoder);
  std::optional<Utterance> endUtterance();

  std::unique_ptr<Decoder> decoder_;
  bool inSpeech_ = false;
};

// The transcript of 16 kHz mono samples: each utterance's final hypothesis, fillers and
// pronunciation variants removed, joined by spaces. Nothing when the system's en-US model cannot
// be loaded.
std::optional<std::string> bareSphinxDecode(const std::vector<int16_t>& samples,
                                            size_t chunkSamples);

}  // namespace quorvel::speech

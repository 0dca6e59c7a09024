// The analyzer of the neural recognizer: one stream of a sherpa-onnx streaming recognizer, which
// it may share with other analyzers of the same model (sherpa_recognizer.h), fed synchronously by
// the session's thread.
//
// While an utterance is heard, a changed partial result becomes a volatile result (throttled to
// one per 250 ms of audio unless the transcriber asks for fast results) covering the utterance
// from its first token to the audio fed so far. The recognizer's endpoints close utterances: a
// final about 0.6 s after speech ends, and a forced one after 15 s of continuous speech; the
// final spans its first to its last word. Times are seconds of the analyzer's own timeline,
// counted from the first sample fed (the recognizer's own times restart at every endpoint).
//
// Terms: on a model that takes hotwords (see SherpaModel::takesHotwords) they become the stream's
// hotwords from the next utterance on (at once when nothing is being heard); otherwise they are
// accepted, contextNote() says they are ignored, and they still set the spelling of the text.
//
// Threads: every operation may be called from any thread; one lock serialises them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/logic/volatile_throttle.h"
#include "caption_engine/runtime/sherpa/sherpa_recognizer.h"
#include "caption_engine/runtime/speech_analyzer_input.h"
#include "caption_engine/runtime/speech_service.h"

namespace quorvel::speech {

class SherpaAnalyzer : public SpeechAnalyzer {
 public:
  static constexpr double kVolatileSpacingSeconds = 0.25;
  static constexpr int kSampleRate = SherpaRecognizer::kSampleRate;

  // Decodes with a stream of the recognizer, which it keeps loaded while it lives.
  SherpaAnalyzer(std::shared_ptr<const SherpaRecognizer> recognizer, std::string locale,
                 TranscriberOptions options);
  // Loads a recognizer of its own; throws SpeechServiceError when it cannot (the model must have
  // passed inspectSherpaModel: the recognizer ends the process on models that fail it).
  SherpaAnalyzer(const SherpaLibrary& library, SherpaModel model, std::string locale,
                 TranscriberOptions options, SherpaEndpointRules rules = {});
  ~SherpaAnalyzer() override;

  void setContext(const std::vector<std::string>& terms) override;
  std::optional<std::string> contextNote() override;
  std::optional<AudioFormat> bestAvailableAudioFormat() override;
  void start() override;
  std::vector<SpeechResult> analyze(const PcmBuffer& buffer) override;
  std::vector<SpeechResult> endUtterance() override;
  std::vector<SpeechResult> finish() override;

 private:
  struct Snapshot {
    std::vector<std::string> tokens;
    std::vector<float> times;
    double segmentStart = 0;  // seconds of our timeline where the recognizer's segment began
    bool empty() const;
  };

  void openStream() CAPTION_REQUIRES(mutex_);
  Snapshot snapshot() CAPTION_REQUIRES(mutex_);
  std::vector<SpeechResult> feed(const float* samples, size_t count) CAPTION_REQUIRES(mutex_);
  std::vector<SpeechResult> closeUtterance(bool atEnd) CAPTION_REQUIRES(mutex_);
  std::optional<SpeechResult> makeResult(const Snapshot& s, bool isFinal) const
      CAPTION_REQUIRES(mutex_);
  double fedSeconds() const CAPTION_REQUIRES(mutex_);

  const std::shared_ptr<const SherpaRecognizer> recognizer_;
  const SherpaLibrary& lib_;
  const SherpaModel& model_;
  const std::string locale_;
  const TranscriberOptions options_;

  // The steps passed to input_ run with mutex_ held, inside a call the lock analysis does not
  // follow; they are marked unchecked.
  mutable CaptionMutex mutex_;
  const sherpa_api::OnlineStream* stream_ CAPTION_GUARDED_BY(mutex_) = nullptr;
  VolatileThrottle throttle_ CAPTION_GUARDED_BY(mutex_);
  SpeechAnalyzerInput input_ CAPTION_GUARDED_BY(mutex_);
  int64_t samplesFed_ CAPTION_GUARDED_BY(mutex_) = 0;
  // Where the current stream's audio begins.
  int64_t streamStartSample_ CAPTION_GUARDED_BY(mutex_) = 0;
  std::string lastVolatileText_ CAPTION_GUARDED_BY(mutex_);
  std::vector<std::string> terms_ CAPTION_GUARDED_BY(mutex_);  // for the spelling of the text
  // The hotwords for the next stream.
  std::optional<std::string> pendingHotwords_ CAPTION_GUARDED_BY(mutex_);
  std::optional<std::string> note_ CAPTION_GUARDED_BY(mutex_);
  std::vector<float> scratch_ CAPTION_GUARDED_BY(mutex_);
};

// The hotwords text for terms: one a line, in the model's letter case, with characters that the
// hotwords syntax gives a meaning (":", "#", "/") and other punctuation left out.
std::string sherpaHotwords(const std::vector<std::string>& terms, bool upperCase);

}  // namespace quorvel::speech

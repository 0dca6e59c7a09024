// One loaded sherpa-onnx streaming recognizer (the model's networks and tokens in memory), which
// any number of streams decode with: each analyzer opens its own stream, with its own hotwords,
// on a recognizer it may share with other analyzers of the same model (sherpa_recognizer_pool.h).
//
// sherpa-onnx's C API documents what a stream is (one decoding state) but says nothing of calls
// on one recognizer from several threads at once, so every call that names the recognizer (open a
// stream, decode, result, endpoint, reset) is made under this object's own lock: two sessions on
// one recognizer decode one after the other, never together. Calls that name only a stream take
// no lock; a stream is used by one analyzer, under that analyzer's lock.
//
// Threads: any thread; calls on the same stream must not overlap (the analyzer's lock sees to it).
#pragma once

#include <memory>
#include <string>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"

namespace quorvel::speech {

// Endpoint rules, in seconds.
struct SherpaEndpointRules {
  float silenceOnly = 2.4f;     // trailing silence that ends a stretch holding no speech
  float afterSpeech = 0.6f;     // trailing silence after speech that ends an utterance
  float longestSpeech = 15.0f;  // an utterance this long ends whatever is heard
  bool operator==(const SherpaEndpointRules&) const = default;
};

class SherpaRecognizer {
 public:
  static constexpr int kSampleRate = 16000;

  // Loads the model; throws SpeechServiceError when the recognizer refuses it (the model must have
  // passed inspectSherpaModel: the recognizer ends the process on models that fail it). The
  // locale only names the model in that error.
  SherpaRecognizer(const SherpaLibrary& library, SherpaModel model, SherpaEndpointRules rules,
                   const std::string& locale);
  ~SherpaRecognizer();
  SherpaRecognizer(const SherpaRecognizer&) = delete;
  SherpaRecognizer& operator=(const SherpaRecognizer&) = delete;

  const SherpaLibrary& library() const { return lib_; }
  const SherpaModel& model() const { return model_; }
  const SherpaEndpointRules& rules() const { return rules_; }

  // A new stream, with hotwords (one a line) when the text is not empty; nullptr if it cannot be
  // had. The caller destroys it with library().destroyOnlineStream.
  const sherpa_api::OnlineStream* openStream(const std::string& hotwords) const
      CAPTION_EXCLUDES(lock_);
  // Decodes what the stream holds ready.
  void decode(const sherpa_api::OnlineStream* stream) const CAPTION_EXCLUDES(lock_);
  // The stream's result so far (destroy it with library().destroyOnlineRecognizerResult), or
  // nullptr.
  const sherpa_api::OnlineRecognizerResult* result(const sherpa_api::OnlineStream* stream) const
      CAPTION_EXCLUDES(lock_);
  bool isEndpoint(const sherpa_api::OnlineStream* stream) const CAPTION_EXCLUDES(lock_);
  // Starts the stream's next utterance.
  void reset(const sherpa_api::OnlineStream* stream) const CAPTION_EXCLUDES(lock_);

 private:
  const SherpaLibrary& lib_;
  const SherpaModel model_;
  const SherpaEndpointRules rules_;
  // The configuration's strings point into these while the recognizer is made.
  std::string tokensPath_, encoderPath_, decoderPath_, joinerPath_, modelPath_, bpePath_;
  const sherpa_api::OnlineRecognizer* recognizer_ = nullptr;
  // Serialises the calls that name recognizer_ (see above); it guards the library's state.
  mutable CaptionMutex lock_;
};

}  // namespace quorvel::speech

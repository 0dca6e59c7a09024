/*
 * Builds one sherpa-onnx online recognizer from a model's files and endpoint rules, then passes
 * each stream call to the library under lock_. The constructor copies the model's paths into
 * members and fills a zeroed configuration by the model's kind. It throws when the library returns
 * no recognizer; the destructor hands the recognizer back.
 */
#include "caption_engine/runtime/sherpa/sherpa_recognizer.h"

#include <cstring>

#include "caption_engine/runtime/speech_service.h"

namespace quorvel::speech {

SherpaRecognizer::SherpaRecognizer(const SherpaLibrary& library, SherpaModel model,
                                   SherpaEndpointRules rules, const std::string& locale)
    : lib_(library), model_(std::move(model)), rules_(rules) {
  // The configuration keeps only c_str pointers, so the paths live in members for the object's
  // lifetime rather than in temporaries.
  tokensPath_ = model_.tokens.string();
  encoderPath_ = model_.encoder.string();
  decoderPath_ = model_.decoder.string();
  joinerPath_ = model_.joiner.string();
  modelPath_ = model_.model.string();
  bpePath_ = model_.bpeVocab.string();

  sherpa_api::OnlineRecognizerConfig config;
  // Zeroed first, so fields not set below, such as those of the kinds not chosen, read as null or
  // 0.
  std::memset(&config, 0, sizeof(config));
  config.featConfig.sampleRate = kSampleRate;
  config.featConfig.featureDim = 80;
  config.modelConfig.tokens = tokensPath_.c_str();
  config.modelConfig.numThreads = 1;
  config.modelConfig.provider = "cpu";
  switch (model_.kind) {
    case SherpaModelKind::transducer:
      config.modelConfig.transducer.encoder = encoderPath_.c_str();
      config.modelConfig.transducer.decoder = decoderPath_.c_str();
      config.modelConfig.transducer.joiner = joinerPath_.c_str();
      // Modified beam search is what takes hotwords, and it is the more accurate search.
      config.decodingMethod = "modified_beam_search";
      config.maxActivePaths = 4;
      // The BPE vocabulary, modelling unit and hotword score are set only for a transducer that
      // takes hotwords; the others leave them null or 0.
      if (model_.takesHotwords()) {
        config.modelConfig.modelingUnit = "bpe";
        config.modelConfig.bpeVocab = bpePath_.c_str();
        config.hotwordsScore = 1.5f;
      }
      break;
    case SherpaModelKind::nemoCtc:
      config.modelConfig.nemoCtc.model = modelPath_.c_str();
      config.decodingMethod = "greedy_search";  // streaming CTC takes no other search
      break;
    case SherpaModelKind::zipformer2Ctc:
      config.modelConfig.zipformer2Ctc.model = modelPath_.c_str();
      config.decodingMethod = "greedy_search";
      break;
  }
  // The rules map onto the library's three: trailing silence with no speech, trailing silence
  // after speech, and utterance length, all in seconds.
  config.enableEndpoint = 1;
  config.rule1MinTrailingSilence = rules_.silenceOnly;
  config.rule2MinTrailingSilence = rules_.afterSpeech;
  config.rule3MinUtteranceLength = rules_.longestSpeech;
  recognizer_ = lib_.createOnlineRecognizer(&config);
  if (!recognizer_) {
    throw SpeechServiceError("the neural recognizer could not load the " + model_.describe() +
                             " of " + locale + " in " + model_.directory.string());
  }
}

SherpaRecognizer::~SherpaRecognizer() { lib_.destroyOnlineRecognizer(recognizer_); }

const sherpa_api::OnlineStream* SherpaRecognizer::openStream(const std::string& hotwords) const {
  CaptionMutexLock lock(lock_);
  // An empty text opens a plain stream; any other text is handed to the library as the stream's
  // hotwords.
  return hotwords.empty() ? lib_.createOnlineStream(recognizer_)
                          : lib_.createOnlineStreamWithHotwords(recognizer_, hotwords.c_str());
}

void SherpaRecognizer::decode(const sherpa_api::OnlineStream* stream) const {
  // Decodes until the stream has nothing ready, so one call uses up all the audio fed so far,
  // holding the lock for the whole loop.
  CaptionMutexLock lock(lock_);
  while (lib_.isOnlineStreamReady(recognizer_, stream)) lib_.decodeOnlineStream(recognizer_, stream);
}

const sherpa_api::OnlineRecognizerResult* SherpaRecognizer::result(
    const sherpa_api::OnlineStream* stream) const {
  CaptionMutexLock lock(lock_);
  return lib_.getOnlineStreamResult(recognizer_, stream);
}

bool SherpaRecognizer::isEndpoint(const sherpa_api::OnlineStream* stream) const {
  CaptionMutexLock lock(lock_);
  return lib_.onlineStreamIsEndpoint(recognizer_, stream) != 0;
}

void SherpaRecognizer::reset(const sherpa_api::OnlineStream* stream) const {
  CaptionMutexLock lock(lock_);
  lib_.onlineStreamReset(recognizer_, stream);
}

}  // namespace quorvel::speech

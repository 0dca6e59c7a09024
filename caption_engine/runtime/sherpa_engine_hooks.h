// What the speech service of the model store needs of the neural engine, so that the two meet
// here and neither engine's folder includes the other's: whether the engine's library can be had
// (without opening it), an analyzer for an installed model directory (throws SpeechServiceError,
// or SpeechModelMissingError when the directory lacks the model's files), a punctuation model
// loaded, and the check a model's copy must pass before it counts as installed.
//
// Threads: the hooks may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "caption_engine/models/model_store_installation.h"
#include "caption_engine/runtime/speech_service.h"
#include "caption_engine/runtime/text_punctuator.h"

namespace quorvel::speech {

struct SherpaEngineHooks {
  std::function<bool()> available;
  models::NeuralModelCheck check;
  std::function<std::shared_ptr<SpeechAnalyzer>(const std::filesystem::path& modelDirectory,
                                                const std::string& locale,
                                                const TranscriberOptions& options)>
      makeAnalyzer;
  // The punctuation model in a directory, loaded, or nullptr with *error saying why not.
  std::function<std::shared_ptr<TextPunctuator>(const std::filesystem::path& modelDirectory,
                                                std::string* error)>
      makePunctuator;
};

}  // namespace quorvel::speech

/*
 * Maps each engine to the word catalogs and manifests use, and maps a word back to its engine,
 * with nothing for an unknown word.
 */
#include "caption_engine/models/model_engine.h"

namespace quorvel::models {

std::string_view modelEngineWord(ModelEngine engine) {
  switch (engine) {
    case ModelEngine::pocketsphinx:
      return "pocketsphinx";
    case ModelEngine::sherpa:
      return "sherpa";
  }
  // Reached only for a value outside the enumerators, which then reads as pocketsphinx.
  return "pocketsphinx";
}

std::optional<ModelEngine> modelEngineFromWord(std::string_view word) {
  if (word == "pocketsphinx") return ModelEngine::pocketsphinx;
  if (word == "sherpa") return ModelEngine::sherpa;
  return std::nullopt;
}

}  // namespace quorvel::models

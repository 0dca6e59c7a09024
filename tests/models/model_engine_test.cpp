// The words that name a model's engine in the model store's catalog lines and manifests.
#include <gtest/gtest.h>

#include "caption_engine/models/model_engine.h"

namespace quorvel::models {
namespace {

TEST(ModelEngine, WordsRoundTripAndOtherWordsNameNoEngine) {
  for (ModelEngine e : {ModelEngine::pocketsphinx, ModelEngine::sherpa}) {
    EXPECT_EQ(modelEngineFromWord(modelEngineWord(e)), e) << modelEngineWord(e);
  }
  EXPECT_EQ(modelEngineWord(ModelEngine::sherpa), "sherpa");
  EXPECT_EQ(modelEngineWord(ModelEngine::pocketsphinx), "pocketsphinx");
  // A store catalog line naming anything else is skipped, as it always was.
  for (const char* other : {"", "Sherpa", "sherpa-onnx", "whisper", "pocketsphinx "}) {
    EXPECT_EQ(modelEngineFromWord(other), std::nullopt) << "\"" << other << "\"";
  }
}

}  // namespace
}  // namespace quorvel::models

// An online punctuation and casing model (CNN-BiLSTM, as sherpa-onnx's releases publish it:
// model.int8.onnx or model.onnx beside bpe.vocab), loaded through the recognizer's library.
//
// Threads: punctuate() from any thread; calls are serialised.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/sherpa/sherpa_punctuation_c_api.h"
#include "caption_engine/runtime/text_punctuator.h"

namespace quorvel::speech {

class SherpaPunctuation : public TextPunctuator {
 public:
  // The model in `directory`, or nullptr with *error saying why it cannot be loaded.
  static std::shared_ptr<SherpaPunctuation> load(const std::filesystem::path& directory,
                                                 std::string* error);
  ~SherpaPunctuation() override;

  std::optional<std::string> punctuate(const std::string& lowerCaseText) override;

  struct Functions {
    sherpa_api::CreateOnlinePunctuationFn create = nullptr;
    sherpa_api::DestroyOnlinePunctuationFn destroy = nullptr;
    sherpa_api::OnlinePunctuationAddPunctFn addPunct = nullptr;
    sherpa_api::OnlinePunctuationFreeTextFn freeText = nullptr;
  };

 private:
  SherpaPunctuation(const Functions& f, const sherpa_api::OnlinePunctuation* model)
      : f_(f), model_(model) {}

  const Functions f_;
  CaptionMutex mutex_;
  const sherpa_api::OnlinePunctuation* model_ CAPTION_GUARDED_BY(mutex_);
};

}  // namespace quorvel::speech

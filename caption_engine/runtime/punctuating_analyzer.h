// An analyzer whose finals come out punctuated and cased: it feeds another analyzer and passes
// each final's text, and its timed words, through a punctuation model (logic/punctuation_merge.h
// says how the model's answer joins the recognizer's words). Volatile results stay as the
// recognizer gives them, unpunctuated: punctuation that changed as words arrive would make the
// line jump, and the model needs the whole utterance to place a full stop. A final the model
// fails on, or answers with other words, keeps the recognizer's text.
//
// Threads: as the analyzer it wraps (one feeding thread; setContext from any thread).
#pragma once

#include <memory>

#include "caption_engine/runtime/speech_service.h"
#include "caption_engine/runtime/text_punctuator.h"

namespace quorvel::speech {

class PunctuatingAnalyzer : public SpeechAnalyzer {
 public:
  PunctuatingAnalyzer(std::shared_ptr<SpeechAnalyzer> inner,
                      std::shared_ptr<TextPunctuator> punctuator);

  void setContext(const std::vector<std::string>& terms) override { inner_->setContext(terms); }
  std::optional<std::string> contextNote() override { return inner_->contextNote(); }
  std::optional<AudioFormat> bestAvailableAudioFormat() override {
    return inner_->bestAvailableAudioFormat();
  }
  void start() override { inner_->start(); }
  std::vector<SpeechResult> analyze(const PcmBuffer& buffer) override;
  std::vector<SpeechResult> endUtterance() override;
  std::vector<SpeechResult> finish() override;

 private:
  std::vector<SpeechResult> punctuated(std::vector<SpeechResult> results);

  std::shared_ptr<SpeechAnalyzer> inner_;
  std::shared_ptr<TextPunctuator> punctuator_;
};

}  // namespace quorvel::speech

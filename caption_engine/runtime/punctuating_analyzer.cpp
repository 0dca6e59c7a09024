/*
 * Wraps another analyzer and rewrites only its final results: each non-blank final's text goes to
 * the punctuator in lowercased form, and the answer is merged back against the recognizer's
 * original words. The three feeding calls pass whatever the inner analyzer returns through the
 * same rewrite; volatile results and blank finals pass through untouched.
 */
#include "caption_engine/runtime/punctuating_analyzer.h"

#include "caption_engine/logic/punctuation_merge.h"

namespace quorvel::speech {

PunctuatingAnalyzer::PunctuatingAnalyzer(std::shared_ptr<SpeechAnalyzer> inner,
                                         std::shared_ptr<TextPunctuator> punctuator)
    : inner_(std::move(inner)), punctuator_(std::move(punctuator)) {}

std::vector<SpeechResult> PunctuatingAnalyzer::analyze(const PcmBuffer& buffer) {
  return punctuated(inner_->analyze(buffer));
}

std::vector<SpeechResult> PunctuatingAnalyzer::endUtterance() {
  return punctuated(inner_->endUtterance());
}

std::vector<SpeechResult> PunctuatingAnalyzer::finish() { return punctuated(inner_->finish()); }

std::vector<SpeechResult> PunctuatingAnalyzer::punctuated(std::vector<SpeechResult> results) {
  for (SpeechResult& r : results) {
    // Volatile results and finals made only of spaces, or empty, are left as they are.
    if (!r.isFinal || r.text.find_first_not_of(' ') == std::string::npos) continue;
    const std::optional<std::string> answer =
        punctuator_->punctuate(lowerCasedForPunctuation(r.text));
    if (!answer) continue;
    // No merged words leaves the final with the recognizer's own text and words.
    const auto words = punctuatedWords(r.text, *answer);
    if (!words) continue;
    std::string text;
    // The merged words are joined with single spaces, with no leading or trailing space.
    for (const std::string& w : *words) text += (text.empty() ? "" : " ") + w;
    r.text = std::move(text);
    // The timed words are the text's words, one for one, where the recognizer gave them so.
    if (r.words.size() == words->size()) {
      for (size_t i = 0; i < words->size(); ++i) r.words[i].text = (*words)[i];
    }
  }
  return results;
}

}  // namespace quorvel::speech

// Something that punctuates and cases a text: a punctuation model, loaded. The speech service
// hands one to the analyzers of the locales it serves.
//
// Threads: punctuate() may be called from any thread; an implementation serialises its calls.
#pragma once

#include <optional>
#include <string>

namespace quorvel::speech {

class TextPunctuator {
 public:
  virtual ~TextPunctuator() = default;
  // The text punctuated and cased, or nothing when the model failed on it.
  virtual std::optional<std::string> punctuate(const std::string& lowerCaseText) = 0;
};

}  // namespace quorvel::speech

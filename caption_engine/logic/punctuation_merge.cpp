/*
 * punctuatedWords splits both texts at white space and pairs their words by position. Each pair
 * must have the same core word, ignoring ASCII case. The model's word is kept unless the
 * recognizer's has capitals of its own; then the recognizer's core is put back between the model's
 * surrounding punctuation.
 */
#include "caption_engine/logic/punctuation_merge.h"

#include <cctype>
#include <sstream>

namespace quorvel {

namespace {

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool isLetterOrDigit(char c) {
  // Bytes of 0x80 and above count as letters, so UTF-8 letters stay in a word's core.
  return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80 ||
         c == '\'';
}

// The word without the punctuation around it.
std::string core(const std::string& word) {
  size_t b = 0, e = word.size();
  while (b < e && !isLetterOrDigit(word[b])) ++b;
  while (e > b && !isLetterOrDigit(word[e - 1])) --e;
  return word.substr(b, e - b);
}

bool hasOwnCapitals(const std::string& word, bool first) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (!std::isupper(static_cast<unsigned char>(word[i]))) continue;
    // Only the first word's leading capital is ignored: "Hello" first is not its own spelling,
    // while "McDonald" anywhere is.
    if (first && i == 0) continue;
    return true;
  }
  return false;
}

}  // namespace

std::string lowerCasedForPunctuation(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::vector<std::string>> punctuatedWords(const std::string& original,
                                                        const std::string& punctuated) {
  const std::vector<std::string> words = split(original);
  std::vector<std::string> answer = split(punctuated);
  // A word count that differs, for example when the model splits or joins a word, rejects the
  // whole answer.
  if (answer.size() != words.size()) return std::nullopt;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string theirs = core(answer[i]);
    if (lowerCasedForPunctuation(theirs) != lowerCasedForPunctuation(core(words[i])))
      return std::nullopt;
    if (!hasOwnCapitals(words[i], i == 0)) continue;
    // The recognizer's spelling, with the model's punctuation around it.
    const size_t at = answer[i].find(theirs);
    answer[i] = answer[i].substr(0, at) + core(words[i]) + answer[i].substr(at + theirs.size());
  }
  return answer;
}

}  // namespace quorvel

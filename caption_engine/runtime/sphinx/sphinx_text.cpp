/*
 * Turns a recognizer hypothesis string into display text. cleanHypothesis splits it on white space
 * and drops each token that isFillerWord flags. It passes every remaining token through baseWord
 * and joins the results with single spaces.
 */
#include "caption_engine/runtime/sphinx/sphinx_text.h"

#include <algorithm>
#include <cctype>

namespace quorvel::speech {

bool isFillerWord(const std::string& word) {
  if (word.empty()) return true;
  if (word.front() == '<' && word.back() == '>') return true;
  if (word.front() == '[' && word.back() == ']') return true;
  // The minimum size of four keeps "++" and "+++" from matching, since the leading and trailing
  // markers may not overlap.
  if (word.size() >= 4 && word.starts_with("++") && word.ends_with("++")) return true;
  return false;
}

std::string baseWord(const std::string& word) {
  if (word.size() >= 3 && word.back() == ')') {
    size_t open = word.rfind('(');
    // A bare "(2)" stays unchanged because open must be above zero, and at least one character
    // must sit between the parentheses. For "was(2)", open is 3 and 5 < 6, the digit passes, and
    // "was" is returned.
    if (open != std::string::npos && open > 0 && open + 2 < word.size()) {
      bool digits = std::all_of(word.begin() + static_cast<long>(open) + 1, word.end() - 1,
                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (digits) return word.substr(0, open);
    }
  }
  return word;
}

std::string cleanHypothesis(const std::string& hypothesis) {
  std::string out;
  size_t i = 0;
  while (i < hypothesis.size()) {
    while (i < hypothesis.size() && std::isspace(static_cast<unsigned char>(hypothesis[i]))) ++i;
    size_t start = i;
    while (i < hypothesis.size() && !std::isspace(static_cast<unsigned char>(hypothesis[i]))) ++i;
    // Only trailing white space leaves start equal to i, so the scan ends there.
    if (start == i) break;
    std::string word = hypothesis.substr(start, i - start);
    if (isFillerWord(word)) continue;
    if (!out.empty()) out.push_back(' ');
    out += baseWord(word);
  }
  return out;
}


}  // namespace quorvel::speech

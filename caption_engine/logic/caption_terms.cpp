#include "caption_engine/logic/caption_terms.h"

#include <unordered_set>

#include "caption_engine/logic/caption_text.h"

namespace quorvel::CaptionTerms {

namespace {

// Code points of UTF-8 text: every byte that does not continue a sequence starts one.
size_t characters(const std::string& utf8) {
  size_t n = 0;
  for (const char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<std::string> normalise(const std::vector<std::string>& terms) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  for (const std::string& term : terms) {
    if (result.size() >= maxTerms) break;
    std::string joined;
    for (const std::string& piece : CaptionText::words(term)) {
      if (!joined.empty()) joined.push_back(' ');
      joined += piece;
    }
    if (joined.empty() || characters(joined) > maxTermLength) continue;
    // First spelling wins; later spellings that differ only in letter case are dropped.
    if (!seen.insert(CaptionText::lowercased(joined)).second) continue;
    result.push_back(std::move(joined));
  }
  return result;
}

}  // namespace quorvel::CaptionTerms

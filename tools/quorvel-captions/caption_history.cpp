/*
 * Keeps the finals sorted by start time next to a parallel list of their case-folded speaker and
 * text, which search scans for a folded substring.
 */
#include "caption_history.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace quorvel::captions {

std::string foldCase(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

size_t CaptionHistory::add(CaptionFinal final) {
  // upper_bound puts a final after any with the same start, so equal starts keep their order of
  // arrival.
  const auto at = std::upper_bound(
      entries_.begin(), entries_.end(), final.startMs,
      [](int64_t start, const CaptionFinal& other) { return start < other.startMs; });
  const auto index = static_cast<size_t>(at - entries_.begin());
  folded_.insert(folded_.begin() + static_cast<long>(index),
                 foldCase(final.speaker + '\n' + final.text));
  entries_.insert(at, std::move(final));
  return index;
}

std::vector<size_t> CaptionHistory::search(std::string_view query) const {
  const auto first = query.find_first_not_of(" \t");
  const auto last = query.find_last_not_of(" \t");
  const std::string wanted =
      first == std::string_view::npos ? std::string() : foldCase(query.substr(first, last - first + 1));
  std::vector<size_t> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (wanted.empty() || folded_[i].find(wanted) != std::string::npos) out.push_back(i);
  }
  return out;
}

void CaptionHistory::noteStart(int64_t startedAtMs) {
  if (!originMs_) originMs_ = startedAtMs;
}

void CaptionHistory::clear() {
  entries_.clear();
  folded_.clear();
  originMs_.reset();
}

}  // namespace quorvel::captions

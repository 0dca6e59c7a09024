// Every final of the window's captioning, with its wall-clock times and speaker, in the order
// spoken (a final of one source can arrive after a later one of the other), and searching it.
// The origin is when captioning first began: subtitle exports count their times from it. A value
// type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caption_transcript.h"

namespace quorvel::captions {

class CaptionHistory {
 public:
  // Adds a final in time order; returns the index it now has.
  size_t add(CaptionFinal final);
  const std::vector<CaptionFinal>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // The entries whose text or speaker contains the query, compared without letter case (Unicode
  // case folding), in order. An empty query (or one of only spaces) matches every entry.
  std::vector<size_t> search(std::string_view query) const;

  // Sets the origin unless one is set (the first start of captioning).
  void noteStart(int64_t startedAtMs);
  std::optional<int64_t> originMs() const { return originMs_; }
  void clear();

 private:
  std::vector<CaptionFinal> entries_;
  std::vector<std::string> folded_;  // each entry's speaker and text, case-folded
  std::optional<int64_t> originMs_;
};

// Unicode case folding of UTF-8 text (invalid bytes become U+FFFD).
std::string foldCase(std::string_view utf8);

}  // namespace quorvel::captions

// Cleans an untrusted list of contextual terms: white space collapsed, blanks dropped, terms longer
// than 100 characters dropped, repeats that differ only in letter case dropped (first spelling
// wins), at most 500 kept.
//
// A term over the length limit is dropped whole, as a blank one is, rather than refusing the list
// or cutting the term: the terms are optional hints, and a start request never fails on them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::CaptionTerms {

inline constexpr size_t maxTerms = 500;
// The longest term kept, in characters (Unicode code points) after white space is collapsed.
// Terms are names and phrases; the recognizers' work on a term grows with its length.
inline constexpr size_t maxTermLength = 100;

std::vector<std::string> normalise(const std::vector<std::string>& terms);

}  // namespace quorvel::CaptionTerms

// How a punctuation model's answer joins the recognizer's words. The model is given the words in
// lower case and answers them punctuated and cased, word for word; each word then takes the
// model's casing and trailing punctuation, except a word the recognizer spelled with capitals of
// its own (a host's term such as "WoRD", an acronym, a name), whose letters stay as they were
// and only gain the punctuation. The capital the recognizer gives the first word of every final
// is its own habit, not a spelling: the model's casing wins there.
//
// Threads: pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The words of `original` (split at spaces) as `punctuated` gives them, or nothing when the
// model's answer is not the same words (another count, or another word at some place).
std::optional<std::vector<std::string>> punctuatedWords(const std::string& original,
                                                        const std::string& punctuated);

// The text lower-cased for the model (ASCII letters; other bytes as they are).
std::string lowerCasedForPunctuation(const std::string& text);

}  // namespace quorvel

// Text of pocketsphinx hypotheses as the service reports it: fillers removed, pronunciation
// variants folded.
#pragma once

#include <string>
#include <vector>

namespace quorvel::speech {

// Whether a recognizer word is a filler rather than speech: sentence marks ("<s>", "</s>"),
// silence ("<sil>"), noise classes ("[NOISE]", "[SPEECH]") and "++…++" noise words.
bool isFillerWord(const std::string& word);

// The word without its pronunciation variant suffix: "was(2)" is "was".
std::string baseWord(const std::string& word);

// The words of a hypothesis string (space separated), fillers dropped and variants folded,
// joined by single spaces.
std::string cleanHypothesis(const std::string& hypothesis);

}  // namespace quorvel::speech

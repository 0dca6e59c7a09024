// Profanity masking of recognised text, the same for every engine: a pure rule on text.
//
// Threads: a function of its argument; any thread.
#pragma once

#include <string>

namespace quorvel {

// Masks every profanity of the built-in list in the text: a masked word keeps its first letter and
// every further letter becomes "*" ("shit" -> "s***", "Fucking" -> "F******"). Words match whole
// and case-insensitively; apostrophes belong to the word ("fuckin'"); other text is unchanged.
std::string maskProfanities(const std::string& text);

}  // namespace quorvel

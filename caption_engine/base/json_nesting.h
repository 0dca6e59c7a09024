// How deeply the arrays and objects of a JSON text nest, found by a byte scan before any parser
// sees the text. JSON parsers build trees by recursion somewhere (parsing, copying, destroying),
// so text from outside (a command line, a catalog file, a recognizer's result) is refused when it
// nests deeper than a sane limit, before a tree is built.
//
// The scan knows only strings and their escapes: brackets inside strings do not count, and the
// text need not be valid JSON (the parser still decides that). Linear in the text's length.
//
// Threads: a plain function; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel {

// Deeper than this is refused wherever JSON comes in; what we read nests three levels at most.
inline constexpr size_t kMaxJsonNesting = 64;

// Whether no array or object in the text lies more than maxDepth levels deep (a top-level object
// is level 1, an array inside it level 2).
bool jsonNestingWithin(std::string_view text, size_t maxDepth = kMaxJsonNesting);

}  // namespace quorvel

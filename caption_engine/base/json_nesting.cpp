/*
 * Measures bracket depth in a single pass over the bytes. It tracks whether the scan is inside a
 * string and whether the previous byte there was a backslash.
 */
#include "caption_engine/base/json_nesting.h"

namespace quorvel {

bool jsonNestingWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // Depth never goes below zero, so stray closers are ignored. In "]]{", the object still
        // counts as level 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace quorvel

/*
 * Turns loosely written locale text into one canonical tag so that different spellings can be
 * compared. canonicalLocaleTag trims the text, cuts any POSIX suffix and splits it on dashes. It
 * then reads the language, an optional script, an optional region and the variants, in that order.
 * equivalentLocaleTags compares two canonical forms, and any malformed subtag leaves the whole
 * text without one.
 */
#include "caption_engine/models/locale_tag.h"

#include <cctype>
#include <vector>

namespace quorvel::models {

namespace {

bool allOf(const std::string& s, int (*pred)(int)) {
  for (unsigned char c : s) {
    if (!pred(c)) return false;
  }
  // An empty string counts as failing, so callers refuse an empty subtag through this check too.
  return !s.empty();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::optional<std::string> canonicalLocaleTag(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string tag = text.substr(begin, end - begin);
  // "de_DE@euro" becomes "de_DE" here, before the dash split.
  if (size_t cut = tag.find_first_of(".@"); cut != std::string::npos) tag.resize(cut);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }

  std::vector<std::string> subtags;
  size_t start = 0;
  while (true) {
    size_t dash = tag.find('-', start);
    std::string piece =
        tag.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // Empty pieces come from a leading, trailing or doubled dash, as in "en--US"; the whole text
    // is then refused, not just the piece.
    if (piece.empty() || piece.size() > 8 || !allOf(piece, std::isalnum)) return std::nullopt;
    subtags.push_back(piece);
    if (dash == std::string::npos) break;
    start = dash + 1;
  }

  // The loop pushes at least one piece before it can break, so subtags[0] exists.
  const std::string& language = subtags[0];
  if (language.size() < 2 || language.size() > 3 || !allOf(language, std::isalpha))
    return std::nullopt;
  std::string out = lower(language);

  size_t i = 1;
  if (i < subtags.size() && subtags[i].size() == 4 && allOf(subtags[i], std::isalpha)) {
    std::string script = lower(subtags[i]);
    script[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(script[0])));
    out += "-" + script;
    ++i;
  }
  if (i < subtags.size()) {
    const std::string& s = subtags[i];
    if (s.size() == 2 && allOf(s, std::isalpha)) {
      out += "-" + upper(s);
      ++i;
    } else if (s.size() == 3 && allOf(s, std::isdigit)) {
      out += "-" + s;
      ++i;
    }
  }
  for (; i < subtags.size(); ++i) {
    const std::string& s = subtags[i];
    if (s.size() == 1) break;  // an extension or private use follows: not part of the locale
    bool variant =
        s.size() >= 5 || (s.size() == 4 && std::isdigit(static_cast<unsigned char>(s[0])));
    // In "en-US-abc", "abc" comes after the region slot is used and is neither four characters
    // starting with a digit nor five or more, so the whole tag is refused.
    if (!variant) return std::nullopt;
    out += "-" + lower(s);
  }
  return out;
}

bool equivalentLocaleTags(const std::string& a, const std::string& b) {
  auto ca = canonicalLocaleTag(a);
  auto cb = canonicalLocaleTag(b);
  // Two malformed tags are never equivalent, even when their texts are identical.
  return ca && cb && *ca == *cb;
}

}  // namespace quorvel::models

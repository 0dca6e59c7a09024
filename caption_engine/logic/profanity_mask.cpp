/*
 * Scans the text for runs of letters and apostrophes. Each run is lower-cased, stripped of
 * apostrophes and looked up in a fixed list. A match has every letter after its first replaced by
 * '*', so the text keeps its length and its non-letters.
 */
#include "caption_engine/logic/profanity_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quorvel {

namespace {

// Words the profanity filter masks, lower case. Kept deliberately short: the common English
// swear words and their usual inflections.
constexpr std::array<std::string_view, 30> kProfanities = {
    "arse",   "arsehole", "ass",    "asshole",      "bastard", "bitch",  "bitches", "bullshit",
    "cock",   "cunt",     "dick",   "dickhead",     "fuck",    "fucked", "fucker",  "fuckers",
    "fuckin", "fucking",  "fucks",  "motherfucker", "piss",    "pissed", "prick",   "shit",
    "shits",  "shitting", "shitty", "slut",         "twat",    "wanker"};

bool isWordChar(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '\''; }

bool isProfanity(std::string_view word) {
  std::string w;
  for (char c : word) {
    // Apostrophes are removed before the lookup, so "fuckin'" is compared as "fuckin".
    if (c != '\'') w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::find(kProfanities.begin(), kProfanities.end(), w) != kProfanities.end();
}

}  // namespace

std::string maskProfanities(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    // Any other byte, such as a digit or hyphen, splits words: "bull-shit" is checked as "bull"
    // and "shit", and only "shit" is masked.
    if (!isWordChar(out[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < out.size() && isWordChar(out[i])) ++i;
    if (!isProfanity(std::string_view(out).substr(start, i - start))) continue;
    bool first = true;
    for (size_t k = start; k < i; ++k) {
      // Apostrophes inside a matched word are kept: "fuckin'" becomes "f*****'".
      if (!std::isalpha(static_cast<unsigned char>(out[k]))) continue;
      if (!first) out[k] = '*';
      first = false;
    }
  }
  return out;
}

}  // namespace quorvel

#include "caption_engine/runtime/sphinx/context_terms.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace quorvel::speech {

namespace {

// The longest known piece a guess looks up; the dictionary's longest words are about 28 letters.
constexpr size_t kLongestPiece = 32;

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool pronounceable(const std::string& word) {
  bool letter = false;
  for (char c : word) {
    if (isLetter(c))
      letter = true;
    else if (c != '\'')
      return false;
  }
  return letter;
}

// Letter groups and their phones, longest first where groups overlap.
struct LetterRule {
  const char* letters;
  const char* phones;
};
constexpr LetterRule kLetterRules[] = {
    {"tch", "CH"},  {"igh", "AY"}, {"sch", "S K"}, {"ch", "CH"},  {"sh", "SH"}, {"th", "TH"},
    {"ph", "F"},    {"ck", "K"},   {"ng", "NG"},   {"qu", "K W"}, {"wh", "W"},  {"kn", "N"},
    {"ee", "IY"},   {"ea", "IY"},  {"oo", "UW"},   {"ai", "EY"},  {"ay", "EY"}, {"oa", "OW"},
    {"ou", "AW"},   {"ow", "OW"},  {"oi", "OY"},   {"oy", "OY"},  {"au", "AO"}, {"aw", "AO"},
    {"ew", "UW"},   {"ie", "IY"},  {"er", "ER"},   {"ir", "ER"},  {"ur", "ER"}, {"ar", "AA R"},
    {"or", "AO R"}, {"x", "K S"},  {"a", "AE"},    {"b", "B"},    {"c", "K"},   {"d", "D"},
    {"e", "EH"},    {"f", "F"},    {"g", "G"},     {"h", "HH"},   {"i", "IH"},  {"j", "JH"},
    {"k", "K"},     {"l", "L"},    {"m", "M"},     {"n", "N"},    {"o", "AA"},  {"p", "P"},
    {"q", "K"},     {"r", "R"},    {"s", "S"},     {"t", "T"},    {"u", "AH"},  {"v", "V"},
    {"w", "W"},     {"y", "IY"},   {"z", "Z"},
};

// The letter rule matching at position i: its length and phones, or length 0.
std::pair<size_t, std::string> letterRuleAt(const std::string& w, size_t i) {
  // A final "e" after a consonant is silent ("lane"); a doubled consonant sounds once.
  if (w[i] == 'e' && i + 1 == w.size() && i >= 2 && !std::strchr("aeiou", w[i - 1])) return {1, ""};
  if (i > 0 && w[i] == w[i - 1] && !std::strchr("aeiou", w[i])) return {1, ""};
  if (w[i] == 'y' && i == 0) return {1, "Y"};
  for (const LetterRule& r : kLetterRules) {
    size_t n = std::strlen(r.letters);
    if (w.compare(i, n, r.letters) == 0) return {n, r.phones};
  }
  return {1, ""};  // an apostrophe or another silent mark
}

}  // namespace

std::vector<std::vector<std::string>> contextTermWords(const std::vector<std::string>& terms) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& term : terms) {
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
      // Apostrophes at the edges are quotes, not part of the word.
      while (!word.empty() && word.front() == '\'') word.erase(word.begin());
      while (!word.empty() && word.back() == '\'') word.pop_back();
      if (!word.empty()) words.push_back(word);
      word.clear();
    };
    for (char c : term) {
      unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '\'' || u >= 0x80) {
        word.push_back(static_cast<char>(std::tolower(u)));
      } else {
        flush();
      }
    }
    flush();
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

std::string contextLanguageModelArpa(const std::vector<std::vector<std::string>>& termWords) {
  std::set<std::string> unigrams;
  std::map<std::string, std::set<std::string>> successors;
  for (const auto& words : termWords) {
    const std::string* previous = nullptr;
    for (const std::string& w : words) {
      if (!pronounceable(w)) {
        previous = nullptr;
        continue;
      }
      unigrams.insert(w);
      if (previous) successors[*previous].insert(w);
      previous = &*unigrams.find(w);
    }
  }
  if (unigrams.empty()) return {};
  size_t bigrams = 0;
  for (const auto& [w, next] : successors) bigrams += next.size();

  char line[64];
  // Every word and the sentence end are equally likely; a word that starts a known pair passes
  // half of its mass to its successors and backs off with the other half.
  std::snprintf(line, sizeof line, "%.6f", -std::log10(static_cast<double>(unigrams.size() + 1)));
  const std::string unigramLogProb = line;
  std::string arpa = "\\data\\\nngram 1=" + std::to_string(unigrams.size() + 2) + "\n";
  if (bigrams > 0) arpa += "ngram 2=" + std::to_string(bigrams) + "\n";
  arpa += "\n\\1-grams:\n-99.000000 <s> 0.000000\n" + unigramLogProb + " </s> 0.000000\n";
  const std::string halfBackoff = "-0.301030";
  for (const std::string& w : unigrams) {
    arpa +=
        unigramLogProb + " " + w + " " + (successors.count(w) ? halfBackoff : "0.000000") + "\n";
  }
  if (bigrams > 0) {
    arpa += "\n\\2-grams:\n";
    for (const auto& [w, next] : successors) {
      std::snprintf(line, sizeof line, "%.6f", std::log10(0.5 / static_cast<double>(next.size())));
      for (const std::string& n : next) arpa += std::string(line) + " " + w + " " + n + "\n";
    }
  }
  arpa += "\n\\end\\\n";
  return arpa;
}

std::optional<std::string> guessPronunciation(const std::string& word,
                                              const PronunciationLookup& lookup) {
  std::string w;
  for (char c : word) {
    if (isLetter(c))
      w.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else if (c == '\'')
      w.push_back(c);
  }
  bool anyLetter = false;
  for (char c : w) anyLetter = anyLetter || isLetter(c);
  if (!anyLetter) return std::nullopt;

  // Cheapest cover of the word: a known piece of three or more letters costs 1, a letter group
  // spelled out costs 2 (so known pieces win wherever they fit). Pieces are looked up up to
  // kLongestPiece letters long and each position keeps only its best step, so a word costs time
  // and memory linear in its length.
  const size_t n = w.size();
  const int kInf = std::numeric_limits<int>::max() / 2;
  struct Step {
    int cost = kInf;
    size_t from = 0;     // where the step that reaches here began
    std::string phones;  // the step's own phones
  };
  std::vector<Step> best(n + 1);
  best[0].cost = 0;
  for (size_t i = 0; i < n; ++i) {
    if (best[i].cost >= kInf) continue;
    auto [len, rulePhones] = letterRuleAt(w, i);
    if (best[i].cost + 2 < best[i + len].cost) best[i + len] = {best[i].cost + 2, i, rulePhones};
    for (size_t j = i + 3; j <= std::min(n, i + kLongestPiece); ++j) {
      if (i == 0 && j == n) continue;  // the whole word is what we are guessing
      if (best[i].cost + 1 >= best[j].cost) continue;
      if (auto known = lookup(w.substr(i, j - i))) best[j] = {best[i].cost + 1, i, *known};
    }
  }
  // The steps from the end back to the start, then their phones in order.
  std::vector<const std::string*> steps;
  for (size_t at = n; at > 0; at = best[at].from) steps.push_back(&best[at].phones);
  std::string phones;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if ((*it)->empty()) continue;
    if (!phones.empty()) phones.push_back(' ');
    phones += **it;
  }
  if (phones.empty()) return std::nullopt;
  return phones;
}

}  // namespace quorvel::speech

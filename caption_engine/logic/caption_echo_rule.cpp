/*
 * Decides whether a near-side final repeats far-side speech. The near final's compared words are
 * matched against the words of every far final that overlaps it in time, joined in start order,
 * using the longest common subsequence. It is echo when that length reaches matchingShare of the
 * near word count.
 */
#include "caption_engine/logic/caption_echo_rule.h"

#include <algorithm>
#include <cctype>

#include "caption_engine/logic/caption_text.h"

namespace quorvel {

namespace {

bool isAsciiPunctuation(char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; }

// The length of the longest common subsequence of two word lists.
size_t commonInOrder(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One row of the subsequence table is enough: after each word of a, row[j] is the longest common
  // subsequence of the words of a seen so far and the first j words of b. Space grows with b
  // alone; time grows with both lengths.
  std::vector<size_t> row(b.size() + 1, 0);
  for (const std::string& word : a) {
    size_t diagonal = 0;  // row[j - 1] of the row before
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // Example: a = [the, cat] and b = [cat, the] give 1, because only one word can be matched in
      // order.
      row[j] = word == b[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
      diagonal = above;
    }
  }
  return row.back();
}

}  // namespace

std::vector<std::string> CaptionEchoRule::comparedWords(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& word : CaptionText::words(CaptionText::lowercased(text))) {
    size_t first = 0;
    size_t last = word.size();
    while (first < last && isAsciiPunctuation(word[first])) ++first;
    while (last > first && isAsciiPunctuation(word[last - 1])) --last;
    if (last > first) out.push_back(word.substr(first, last - first));
  }
  return out;
}

bool CaptionEchoRule::overlaps(const Final& a, const Final& b) {
  // The slack widens both ranges. Example: a spans 0 to 1000 and b starts at 2400; 2400 <= 1000 +
  // 1500, so they overlap.
  return a.tStartMs <= b.tEndMs + slackMs && b.tStartMs <= a.tEndMs + slackMs;
}

bool CaptionEchoRule::isEcho(const Final& near, const std::vector<Final>& far) {
  const std::vector<std::string> nearWords = comparedWords(near.text);
  if (nearWords.empty()) return false;
  std::vector<const Final*> heard;
  for (const Final& f : far) {
    if (overlaps(near, f)) heard.push_back(&f);
  }
  // Far words must be in time order for an in-order match. The stable sort keeps the caller's
  // order for finals with the same start.
  std::stable_sort(heard.begin(), heard.end(),
                   [](const Final* a, const Final* b) { return a->tStartMs < b->tStartMs; });
  std::vector<std::string> farWords;
  for (const Final* f : heard) {
    for (std::string& w : comparedWords(f->text)) farWords.push_back(std::move(w));
  }
  if (farWords.empty()) return false;
  const size_t found = commonInOrder(nearWords, farWords);
  // Example: 17 near words need 8.5, so 9 found is echo and 8 is not.
  return static_cast<double>(found) >= matchingShare * static_cast<double>(nearWords.size());
}

}  // namespace quorvel

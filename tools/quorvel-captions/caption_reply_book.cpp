/*
 * Numbers each command from a counter that only grows and keys the pending ones by that number in
 * an ordered map. The id is the prefix followed by the number. A reply's id is parsed back to its
 * number to find the command. expire and abandon walk the map in number order, which is the order
 * the commands were sent.
 */
#include "caption_reply_book.h"

#include <charconv>

namespace quorvel::captions {

namespace {

constexpr int64_t kNever = INT64_MAX;

}  // namespace

CaptionReplyBook::CaptionReplyBook(std::string prefix) : prefix_(std::move(prefix)) {}

const CaptionReplyBook::Pending& CaptionReplyBook::issue(std::string op, int64_t nowMs,
                                                         int64_t timeoutMs) {
  const uint64_t number = next_++;
  // A timeout of zero or less gets the top of the range as its deadline, which nextDeadlineMs
  // leaves out.
  Pending p{prefix_ + std::to_string(number), std::move(op), nowMs,
            timeoutMs > 0 ? nowMs + timeoutMs : kNever};
  // The returned reference points into the map and stays valid until the command is settled,
  // expired or abandoned.
  return pending_.emplace(number, std::move(p)).first->second;
}

std::optional<CaptionReplyBook::Pending> CaptionReplyBook::settle(std::string_view id) {
  // An id that is only the prefix, or that has another prefix, answers nothing; "w12" yields the
  // digits "12".
  if (id.size() <= prefix_.size() || id.substr(0, prefix_.size()) != prefix_) return std::nullopt;
  const std::string_view digits = id.substr(prefix_.size());
  uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Characters after the digits, as in "12x", reject the id.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const auto it = pending_.find(number);
  // "w007" parses as 7 but is not the id that was sent.
  if (it == pending_.end() || it->second.id != id) return std::nullopt;
  Pending p = std::move(it->second);
  pending_.erase(it);
  return p;
}

std::vector<CaptionReplyBook::Pending> CaptionReplyBook::expire(int64_t nowMs) {
  std::vector<Pending> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadlineMs <= nowMs) {
      out.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<CaptionReplyBook::Pending> CaptionReplyBook::abandon() {
  std::vector<Pending> out;
  for (auto& [number, p] : pending_) out.push_back(std::move(p));
  pending_.clear();
  return out;
}

std::optional<int64_t> CaptionReplyBook::nextDeadlineMs() const {
  std::optional<int64_t> earliest;
  for (const auto& [number, p] : pending_) {
    if (p.deadlineMs != kNever && (!earliest || p.deadlineMs < *earliest)) earliest = p.deadlineMs;
  }
  return earliest;
}

}  // namespace quorvel::captions

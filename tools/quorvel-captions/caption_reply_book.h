// The commands sent to one helper and not answered yet. Each gets an id of its own when it is
// sent; the reply carrying that id settles it, whatever order replies come in; a command that
// is not answered by its deadline expires. A value type: the caller owns the clock and passes
// nowMs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::captions {

class CaptionReplyBook {
 public:
  struct Pending {
    std::string id;
    std::string op;
    int64_t sentAtMs = 0;
    int64_t deadlineMs = 0;
  };

  // Ids are the prefix followed by 1, 2, 3, ...; they never repeat within one book.
  explicit CaptionReplyBook(std::string prefix = "w");

  // Records a command about to be sent; a timeout of 0 or less never expires.
  const Pending& issue(std::string op, int64_t nowMs, int64_t timeoutMs);
  // The command a reply answers, no longer pending; nothing for an id that is not pending
  // (a reply that came twice, after its command expired, or that was never asked for).
  std::optional<Pending> settle(std::string_view id);
  // The commands whose deadline is at or before nowMs, oldest first, no longer pending.
  std::vector<Pending> expire(int64_t nowMs);
  // Every pending command, oldest first, none pending afterwards (the helper went away).
  std::vector<Pending> abandon();
  // The earliest deadline of a pending command.
  std::optional<int64_t> nextDeadlineMs() const;
  size_t size() const { return pending_.size(); }

 private:
  std::string prefix_;
  uint64_t next_ = 1;
  std::map<uint64_t, Pending> pending_;  // by number, so oldest first
};

}  // namespace quorvel::captions

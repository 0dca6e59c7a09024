// When to start a helper again after it ended: at once the first time, then after a delay that
// doubles with each quick exit in a row (up to a ceiling); a helper that ran long enough counts as
// healthy and resets the delay; too many exits within a window means something is wrong for
// good, and the window gives up until the user asks again. A value type: times are the caller's
// monotonic milliseconds.
#pragma once

#include <cstdint>
#include <deque>

namespace quorvel::captions {

class CaptionRestartPolicy {
 public:
  struct Limits {
    int64_t firstDelayMs = 250;   // the delay after the first quick exit
    int64_t maxDelayMs = 30000;   // the delay never grows past this
    int64_t healthyMs = 60000;    // a helper that ran this long resets the delay
    int maxExits = 5;             // more exits than this within windowMs: give up
    int64_t windowMs = 300000;
  };
  struct Decision {
    bool restart = false;
    int64_t delayMs = 0;  // how long to wait before starting it again
    int attempt = 0;      // 1 for the first restart after a healthy run, 2, 3, ...
  };

  CaptionRestartPolicy() : CaptionRestartPolicy(Limits{}) {}
  explicit CaptionRestartPolicy(Limits limits);

  // A helper was started.
  void started(int64_t nowMs);
  // It ended without being asked to: start it again, and when, or give up.
  Decision exited(int64_t nowMs);
  // The user asked to try again after the window gave up: a clean slate.
  void reset();

 private:
  Limits limits_;
  int64_t startedAtMs_ = 0;
  int quickExits_ = 0;          // exits in a row, each after a short run
  std::deque<int64_t> exits_;   // times of the exits within the window
};

}  // namespace quorvel::captions

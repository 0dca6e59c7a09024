/*
 * Counts the exits in a row whose run fell short of healthyMs, and keeps the times of the exits
 * inside the window; exited uses both, and started marks when a run began.
 */
#include "caption_restart_policy.h"

#include <algorithm>

namespace quorvel::captions {

CaptionRestartPolicy::CaptionRestartPolicy(Limits limits) : limits_(limits) {}

void CaptionRestartPolicy::started(int64_t nowMs) { startedAtMs_ = nowMs; }

CaptionRestartPolicy::Decision CaptionRestartPolicy::exited(int64_t nowMs) {
  if (nowMs - startedAtMs_ >= limits_.healthyMs) quickExits_ = 0;
  exits_.push_back(nowMs);
  while (!exits_.empty() && exits_.front() <= nowMs - limits_.windowMs) exits_.pop_front();
  // With the default limits, a sixth exit within 300 s gives up; otherwise the restarts wait 0,
  // 250, 500, 1000 ms and so on, up to 30 s.
  if (static_cast<int>(exits_.size()) > limits_.maxExits) return {false, 0, quickExits_ + 1};
  Decision d{true, 0, quickExits_ + 1};
  if (quickExits_ > 0) {
    // 1×, 2×, 4×, ... the first delay: the shift is capped well before it could overflow.
    const int doublings = std::min(quickExits_ - 1, 30);
    d.delayMs = std::min(limits_.firstDelayMs << doublings, limits_.maxDelayMs);
  }
  ++quickExits_;
  return d;
}

void CaptionRestartPolicy::reset() {
  quickExits_ = 0;
  exits_.clear();
}

}  // namespace quorvel::captions

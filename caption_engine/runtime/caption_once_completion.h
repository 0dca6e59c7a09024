// A completion called at most once, by whichever of several threads takes it first (a start's
// answer comes from its own task, or from a stop that gave the start up).
//
// Threads: take() from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace quorvel {

template <class T>
class CaptionOnceCompletion {
 public:
  explicit CaptionOnceCompletion(std::function<void(T)> completion)
      : completion_(std::move(completion)) {}
  // The completion the first time, then nothing.
  std::function<void(T)> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(completion_, nullptr);
  }

 private:
  std::mutex mutex_;
  std::function<void(T)> completion_;
};

}  // namespace quorvel

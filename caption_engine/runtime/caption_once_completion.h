// A completion called at most once, by whichever of several threads takes it first (a start's
// answer comes from its own task, or from a stop that gave the start up).
//
// Threads: take() from any thread.
#pragma once

#include <functional>
#include <utility>

#include "caption_engine/base/caption_mutex.h"

namespace quorvel {

template <class T>
class CaptionOnceCompletion {
 public:
  explicit CaptionOnceCompletion(std::function<void(T)> completion)
      : completion_(std::move(completion)) {}
  // The completion the first time, then nothing.
  std::function<void(T)> take() {
    CaptionMutexLock lock(mutex_);
    return std::exchange(completion_, nullptr);
  }

 private:
  CaptionMutex mutex_;
  std::function<void(T)> completion_ CAPTION_GUARDED_BY(mutex_);
};

}  // namespace quorvel

// A session's own thread: it converts, meters and recognizes the session's audio. A stop waits
// (bounded) for it to end by itself once its input is finished; a failed start cancels it first.
// Its body gets a stop token that cancel() triggers.
//
// Threads: any thread may cancel or wait. Destroying the handle while the thread still runs
// leaves the thread to end by itself (it holds everything it uses), so a handle released on the
// session thread itself, or after a bounded wait ran out, never blocks or joins itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "caption_engine/base/caption_mutex.h"

namespace quorvel {

class CaptionSessionThread {
 public:
  explicit CaptionSessionThread(std::function<void(std::stop_token)> body);
  ~CaptionSessionThread();
  CaptionSessionThread(const CaptionSessionThread&) = delete;
  CaptionSessionThread& operator=(const CaptionSessionThread&) = delete;

  void cancel() { stop_.request_stop(); }
  // True when the body has returned within the limit.
  bool waitEnded(std::chrono::milliseconds limit);

 private:
  struct Done {
    CaptionMutex m;
    std::condition_variable cv;
    bool ended CAPTION_GUARDED_BY(m) = false;
  };
  std::stop_source stop_;
  std::shared_ptr<Done> done_ = std::make_shared<Done>();
  CaptionMutex joinLock_;
  std::thread thread_ CAPTION_GUARDED_BY(joinLock_);
};

}  // namespace quorvel

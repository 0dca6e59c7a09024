// Turns a single-completion asynchronous call into a blocking one: pass completion() to the call,
// then wait() for the value. The completion may run on any thread, also synchronously inside the
// call; a second call of it is ignored. A wait made inside a runtime callback (on the runtime's
// event thread, where the completion itself will be delivered) delivers the callbacks queued
// before the completion while it waits, so a callback may wait for any engine operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/runtime/caption_event_queue.h"

namespace quorvel {

template <class T>
class CaptionCompletionWait {
 public:
  CaptionCompletionWait() : state_(std::make_shared<State>()) {}

  std::function<void(T)> completion() const {
    return [state = state_](T value) {
      {
        CaptionMutexLock guard(state->mutex);
        if (state->value) return;
        state->value.emplace(std::move(value));
      }
      state->done.notify_all();
    };
  }

  T wait() {
    CaptionEventQueue::deliverWhileWaiting([&] {
      CaptionMutexLock guard(state_->mutex);
      return state_->value.has_value();
    });
    CaptionMutexLock guard(state_->mutex);
    state_->mutex.wait(state_->done, [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
      return state_->value.has_value();
    });
    return std::move(*state_->value);
  }

 private:
  struct State {
    CaptionMutex mutex;
    std::condition_variable done;
    std::optional<T> value CAPTION_GUARDED_BY(mutex);
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvel

#include "caption_engine/runtime/caption_workers.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "caption_engine/base/caption_mutex.h"

namespace quorvel {

struct CaptionWorkers::State {
  const int size;
  CaptionMutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> tasks CAPTION_GUARDED_BY(mutex);
  std::vector<std::thread> threads CAPTION_GUARDED_BY(mutex);
  int idle CAPTION_GUARDED_BY(mutex) = 0;
  bool ending CAPTION_GUARDED_BY(mutex) = false;

  explicit State(int n) : size(n < 1 ? 1 : n) {}

  // The body of each thread; the thread holds the state, so it may outlive the set.
  static void run(const std::shared_ptr<State>& self) {
    CaptionMutexLock lock(self->mutex);
    for (;;) {
      ++self->idle;
      self->mutex.wait(self->changed, [&]() CAPTION_NO_THREAD_SAFETY_ANALYSIS {
        return self->ending || !self->tasks.empty();
      });
      --self->idle;
      if (self->ending) return;
      std::function<void()> task = std::move(self->tasks.front());
      self->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held is released before the next one is taken
      lock.lock();
    }
  }
};

CaptionWorkers::CaptionWorkers(int threads) : state_(std::make_shared<State>(threads)) {}

CaptionWorkers::~CaptionWorkers() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    CaptionMutexLock lock(state_->mutex);
    state_->ending = true;
    threads.swap(state_->threads);
    dropped.swap(state_->tasks);
  }
  state_->changed.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void CaptionWorkers::post(std::function<void()> task) {
  // Only the state is used from here on: a task may release the set as soon as it is queued.
  const std::shared_ptr<State> state = state_;
  {
    CaptionMutexLock lock(state->mutex);
    if (state->ending) return;
    state->tasks.push_back(std::move(task));
    // A thread more only when every thread is busy with an earlier task.
    if (state->idle < static_cast<int>(state->tasks.size()) &&
        static_cast<int>(state->threads.size()) < state->size) {
      try {
        state->threads.emplace_back([state] { State::run(state); });
      } catch (const std::system_error&) {
        // The threads there are will take the task in turn.
      }
    }
  }
  state->changed.notify_one();
}

int CaptionWorkers::threadsStarted() const {
  CaptionMutexLock lock(state_->mutex);
  return static_cast<int>(state_->threads.size());
}

}  // namespace quorvel

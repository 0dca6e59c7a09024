// A small fixed set of threads for the runtime's slow operations (bring-up, stop, model
// installation), so that a flood of requests queues up instead of starting a thread each. Tasks
// run in the order they were posted, each on whichever thread is free; threads are started as
// tasks first need them, up to the set's size.
//
// Threads: post from any thread, also from a task. The destructor drops the tasks not begun,
// lets the running ones finish and joins every thread, except the one it runs on (a task that
// released the last owner), which is left to end by itself.
#pragma once

#include <functional>
#include <memory>

namespace quorvel {

class CaptionWorkers {
 public:
  explicit CaptionWorkers(int threads);
  ~CaptionWorkers();
  CaptionWorkers(const CaptionWorkers&) = delete;
  CaptionWorkers& operator=(const CaptionWorkers&) = delete;

  void post(std::function<void()> task);
  // Threads started so far (for tests).
  int threadsStarted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel

/*
 * Lets engine threads hand events to the main thread. post() queues an event under the mutex and
 * then writes one byte to a non-blocking pipe. waitAndTake() polls the pipe's read end until the
 * queue holds something, a signal has been seen or the deadline passes, and then swaps out the
 * whole queue. Because the byte is written after queueing, a woken main thread always finds the
 * event already there.
 */
#include "caption_event_inbox.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "caption_signals.h"

namespace quorvel::tools {

CaptionEventInbox::CaptionEventInbox() {
  int fds[2];
  // Non-blocking, so a post never stalls on a full pipe and the drain loop below stops once the
  // pipe is empty; close-on-exec keeps both ends out of child processes.
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
  }
}

CaptionEventInbox::~CaptionEventInbox() {
  if (readFd_ >= 0) close(readFd_);
  if (writeFd_ >= 0) close(writeFd_);
}

void CaptionEventInbox::post(size_t input, Event e) {
  {
    CaptionMutexLock guard(mutex_);
    queue_.push_back({input, std::move(e)});
  }
  const char byte = 'e';
  (void)!write(writeFd_, &byte, 1);  // a full pipe already holds a wake-up
}

std::deque<CaptionEventInbox::Posted> CaptionEventInbox::waitAndTake(
    std::optional<std::chrono::milliseconds> wait) {
  // With no limit the deadline is never read: the timeout below stays -1.
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::hours(1));
  pollfd p{readFd_, POLLIN, 0};
  while (true) {
    {
      CaptionMutexLock guard(mutex_);
      if (!queue_.empty()) break;
    }
    if (CaptionSignals::interrupted()) break;
    int timeout = -1;
    if (wait) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    // EINTR from a signal loops back to the interrupted() check; any other poll error ends the
    // wait.
    if (poll(&p, 1, timeout) < 0 && errno != EINTR) break;
    char buf[256];
    // Empties the pipe so the next poll blocks until a new post; read fails with EAGAIN once the
    // pipe is empty.
    while (read(readFd_, buf, sizeof buf) > 0) {
    }
  }
  return take();
}

std::deque<CaptionEventInbox::Posted> CaptionEventInbox::take() {
  CaptionMutexLock guard(mutex_);
  return std::exchange(queue_, {});
}

}  // namespace quorvel::tools

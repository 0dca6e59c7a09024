// The one lock of the engine, the helper and the tools: a plain mutual-exclusion lock that Clang's
// thread-safety analysis understands, so that "which lock guards which field" and "never call out
// while holding it" are checked by the compiler (with -Wthread-safety under Clang; the annotations
// vanish under other compilers). Condition variables wait on it through wait/waitUntil, called with
// the lock held (it is released during the wait and held again after).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#if defined(__clang__)
#define QUORVEL_TSA(x) __attribute__((x))
#else
#define QUORVEL_TSA(x)
#endif

#define CAPTION_CAPABILITY(x) QUORVEL_TSA(capability(x))
#define CAPTION_SCOPED_CAPABILITY QUORVEL_TSA(scoped_lockable)
#define CAPTION_GUARDED_BY(x) QUORVEL_TSA(guarded_by(x))
#define CAPTION_PT_GUARDED_BY(x) QUORVEL_TSA(pt_guarded_by(x))
#define CAPTION_REQUIRES(...) QUORVEL_TSA(requires_capability(__VA_ARGS__))
#define CAPTION_EXCLUDES(...) QUORVEL_TSA(locks_excluded(__VA_ARGS__))
#define CAPTION_ACQUIRE(...) QUORVEL_TSA(acquire_capability(__VA_ARGS__))
#define CAPTION_RELEASE(...) QUORVEL_TSA(release_capability(__VA_ARGS__))
#define CAPTION_RETURN_CAPABILITY(x) QUORVEL_TSA(lock_returned(x))
#define CAPTION_NO_THREAD_SAFETY_ANALYSIS QUORVEL_TSA(no_thread_safety_analysis)

namespace quorvel {

class CAPTION_CAPABILITY("mutex") CaptionMutex {
 public:
  void lock() CAPTION_ACQUIRE() { m_.lock(); }
  void unlock() CAPTION_RELEASE() { m_.unlock(); }

  // Waits on cv with this mutex held by the caller (released during the wait) until pred is true
  // or the deadline passes; returns pred's last value.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline,
                 Pred pred) CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    const bool ok = cv.wait_until(lock, deadline, pred);
    lock.release();
    return ok;
  }
  // Waits on cv with this mutex held by the caller until pred is true.
  template <class Pred>
  void wait(std::condition_variable& cv, Pred pred) CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    cv.wait(lock, pred);
    lock.release();
  }
  // Waits on cv with this mutex held by the caller until notified (or woken spuriously).
  void wait(std::condition_variable& cv) CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // Waits on cv with this mutex held by the caller until notified or the deadline passes (a
  // spurious wake returns early too); true when woken before the deadline.
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline)
      CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    const bool woken = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  // Waits on cv with this mutex held by the caller until pred is true or stop is requested;
  // returns pred's last value.
  template <class Pred>
  bool wait(std::condition_variable_any& cv, std::stop_token stop, Pred pred)
      CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    const bool ok = cv.wait(lock, std::move(stop), pred);
    lock.release();
    return ok;
  }
  // As above, giving up at the deadline too.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(std::condition_variable_any& cv, std::stop_token stop,
                 std::chrono::time_point<Clock, Duration> deadline, Pred pred)
      CAPTION_REQUIRES(this) {
    std::unique_lock<std::mutex> lock(m_, std::adopt_lock);
    const bool ok = cv.wait_until(lock, std::move(stop), deadline, pred);
    lock.release();
    return ok;
  }

 private:
  std::mutex m_;
};

// Holds a CaptionMutex for a scope; unlock() ends the hold early and lock() takes it again.
class CAPTION_SCOPED_CAPABILITY CaptionMutexLock {
 public:
  explicit CaptionMutexLock(CaptionMutex& m) CAPTION_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~CaptionMutexLock() CAPTION_RELEASE() {
    if (held_) m_.unlock();
  }
  void unlock() CAPTION_RELEASE() {
    held_ = false;
    m_.unlock();
  }
  void lock() CAPTION_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  CaptionMutexLock(const CaptionMutexLock&) = delete;
  CaptionMutexLock& operator=(const CaptionMutexLock&) = delete;

 private:
  CaptionMutex& m_;
  bool held_ = true;
};

}  // namespace quorvel

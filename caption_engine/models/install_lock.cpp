#include "caption_engine/models/install_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quorvel::models {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool tryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

void drain(int fd) {
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

InstallLock::InstallLock(InstallLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), waited_(other.waited_) {}

InstallLock::~InstallLock() {
  // Closing the file releases the lock, and is what wakes the next waiter.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<InstallLock> InstallLock::acquire(const std::filesystem::path& file,
                                                std::stop_token stop, InstallFailure* failure,
                                                const std::function<void()>& waiting) {
  auto failWith = [&](InstallFailureCode code, std::string message) {
    if (failure) *failure = InstallFailure{code, std::move(message)};
    return std::nullopt;
  };
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return failWith(InstallFailureCode::io,
                    "cannot open the lock " + file.string() + ": " + std::strerror(errno));
  }
  if (tryLock(fd)) return InstallLock(fd, false);
  if (errno != EWOULDBLOCK) {
    const int e = errno;
    ::close(fd);
    return failWith(InstallFailureCode::io, "cannot lock " + file.string() + ": " + std::strerror(e));
  }

  // Another process holds it. Watch for the file being closed (the holder letting go), and for
  // a stop; the watch is in place before the next try, so no release between them is missed.
  Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  Fd stopped(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (watch.fd < 0 || stopped.fd < 0 ||
      ::inotify_add_watch(watch.fd, file.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    ::close(fd);
    return failWith(InstallFailureCode::io, "cannot wait for the lock " + file.string() + ": " +
                                                std::strerror(errno));
  }
  std::stop_callback wake(stop, [&stopped] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(stopped.fd, &one, sizeof one);
  });
  if (waiting) waiting();
  while (true) {
    if (stop.stop_requested()) break;
    if (tryLock(fd)) return InstallLock(fd, true);
    pollfd waits[2] = {{watch.fd, POLLIN, 0}, {stopped.fd, POLLIN, 0}};
    // Woken by a close of the file or by a stop; the timeout only guards against a holder that
    // let go without closing (which ours never do).
    ::poll(waits, 2, 1000);
    drain(watch.fd);
  }
  ::close(fd);
  return failWith(InstallFailureCode::cancelled, "waiting for another installation was cancelled");
}

}  // namespace quorvel::models

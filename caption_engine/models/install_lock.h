// An exclusive lock on a file, held by one installer process at a time (flock), so that two
// processes installing the same model take turns instead of writing over each other. A waiter
// sleeps until the holder closes the file (inotify tells it), or until its stop token is
// requested; a holder that dies releases the lock with its files.
//
// Threads: acquire blocks the calling thread while it waits; a stop requested from any thread
// wakes it. The lock belongs to the object and is released when the object goes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "caption_engine/models/install_failure.h"

namespace quorvel::models {

class InstallLock {
 public:
  InstallLock(InstallLock&& other) noexcept;
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  ~InstallLock();

  // Takes the lock on `file` (made if missing), waiting for another holder to let go; `waiting`
  // is called (on this thread) once, when it starts to wait. Fails with `cancelled` when the stop
  // is requested first, `io` when the file cannot be opened.
  static std::optional<InstallLock> acquire(const std::filesystem::path& file, std::stop_token stop,
                                            InstallFailure* failure,
                                            const std::function<void()>& waiting = {});

  // Whether acquire had to wait for another holder.
  bool waited() const { return waited_; }

 private:
  InstallLock(int fd, bool waited) : fd_(fd), waited_(waited) {}
  int fd_ = -1;
  bool waited_ = false;
};

}  // namespace quorvel::models

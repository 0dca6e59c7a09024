// The helper as a child process watched by the GLib main loop: its standard input, output and
// error are non-blocking pipes, read as lines when they have data and written when they take it,
// so the window never waits on the helper (a helper that stops reading only makes our queue
// grow, up to a bound). Its exit is reported once it has been reaped and everything it wrote has
// been read.
//
// Threads: made, used and destroyed on the thread that runs the default main context; every
// callback runs there, from the main loop, never from inside a call to this object. A callback
// may destroy the object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::captions {

class CaptionHelperProcess {
 public:
  struct Observers {
    std::function<void(std::string_view line)> onLine;     // a line of standard output
    std::function<void(std::string_view line)> onLogLine;  // a line of standard error
    // The exit status, 128 + the signal for a helper ended by one.
    std::function<void(int status)> onExit;
  };
  static constexpr size_t kMaxQueuedBytes = 1 << 20;
  static constexpr size_t kMaxLineBytes = 4 << 20;  // a longer line is dropped

  // Starts the program (argv[0], a path) with the window's environment; nothing and a reason in
  // `error` when it cannot be started. Ignores SIGPIPE for the whole process: a helper that
  // went away must not end the window when we write to it.
  static std::unique_ptr<CaptionHelperProcess> start(const std::vector<std::string>& argv,
                                                     Observers observers, std::string* error);
  // Closes the helper's input, which ends it, and stops watching it (it is still reaped, so no
  // zombie is left). Never waits.
  ~CaptionHelperProcess();
  CaptionHelperProcess(const CaptionHelperProcess&) = delete;
  CaptionHelperProcess& operator=(const CaptionHelperProcess&) = delete;

  // Queues one line (without its line end) for the helper's input; false when the input is
  // closed or the helper has not taken kMaxQueuedBytes already queued.
  bool writeLine(std::string_view line);
  // Ends the helper's input once what is queued has been written.
  void closeInput();
  // SIGKILL, for a helper that stopped answering.
  void kill();
  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  size_t queuedBytes() const { return queued_.size() - queuedFrom_; }

 private:
  friend struct CaptionHelperProcessSources;  // the main loop's callbacks
  CaptionHelperProcess(pid_t pid, int in, int out, int err, Observers observers);
  void reaped(int waitStatus);
  // Reads what the pipe has, up to `budget` bytes; false at its end or on an error (the pipe is
  // then closed), true while it is open.
  bool readFrom(int fd, size_t budget);
  void flush();
  void closeStdin();
  void removeSource(unsigned& id);

  pid_t pid_;
  int in_;
  int out_;
  int err_;
  Observers observers_;
  std::string outLine_;
  std::string errLine_;
  bool outOverlong_ = false;
  bool errOverlong_ = false;
  std::string queued_;
  size_t queuedFrom_ = 0;
  bool closeWhenFlushed_ = false;
  unsigned outSource_ = 0;
  unsigned errSource_ = 0;
  unsigned inSource_ = 0;
  unsigned childSource_ = 0;
  bool exited_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::captions

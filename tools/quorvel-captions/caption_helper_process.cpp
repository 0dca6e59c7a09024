/*
 * Runs the helper as a child process with non-blocking pipes for its standard input, output and
 * error, watched by GLib sources on the default main context. The output and error pipes share one
 * callback: each turn it reads up to a budget, cuts the bytes into lines and passes them to onLine
 * or onLogLine. Lines for the helper are queued and written as far as the pipe takes them, with a
 * write watch added only while bytes are left. When the child is reaped, the pipes are read to
 * their end before onExit. Callbacks may destroy the object, so every path that calls one checks a
 * weak copy of alive_ before touching members.
 */
#include "caption_helper_process.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace quorvel::captions {

namespace {

// Size of one read() into the stack buffer; a turn can take several chunks until the per-turn
// budget is spent.
constexpr size_t kReadChunk = 64 * 1024;
// At most this much is read from a pipe per turn of the main loop, so that a flood of output
// cannot starve drawing and input.
constexpr size_t kReadPerTurn = 256 * 1024;

// Turns a waitpid status into one number: the exit code, or 128 plus the signal (SIGKILL, 9, gives
// 137), or -1 for any other status.
int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

struct CaptionHelperProcessSources {
  static gboolean readable(gint fd, GIOCondition, gpointer data) {
    auto* self = static_cast<CaptionHelperProcess*>(data);
    const std::weak_ptr<bool> alive = self->alive_;
    // Picked before readFrom runs, because readFrom sets out_ to -1 when it closes the pipe and
    // the comparison would then fail.
    unsigned& source = fd == self->out_ ? self->outSource_ : self->errSource_;
    const bool open = self->readFrom(fd, kReadPerTurn);
    if (alive.expired()) return G_SOURCE_REMOVE;  // a callback destroyed us: the source went too
    // Still open: what is left past the budget makes the source fire again on a later turn.
    if (open) return G_SOURCE_CONTINUE;
    source = 0;
    return G_SOURCE_REMOVE;
  }
  static gboolean writable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<CaptionHelperProcess*>(data);
    // Cleared before flush so that flush, meeting EAGAIN again, adds a fresh watch instead of
    // thinking one exists.
    self->inSource_ = 0;  // flush() adds the watch again while anything is left
    self->flush();
    return G_SOURCE_REMOVE;
  }
  static void childExited(GPid, gint waitStatus, gpointer data) {
    auto* self = static_cast<CaptionHelperProcess*>(data);
    // Zeroed so the destructor neither removes this watch again nor adds a reaping one.
    self->childSource_ = 0;
    self->reaped(waitStatus);
  }
  // Reaps a helper nobody watches any more.
  static void reapOnly(GPid pid, gint, gpointer) { g_spawn_close_pid(pid); }
};


std::unique_ptr<CaptionHelperProcess> CaptionHelperProcess::start(
    const std::vector<std::string>& argv, Observers observers, std::string* error) {
  // A function-local static, so SIGPIPE is set to be ignored once per process, however many
  // helpers are started.
  static const bool sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipeIgnored;
  std::vector<gchar*> args;
  // The pointers point into argv's strings, which outlive the spawn call; the list ends with the
  // null GLib expects.
  for (const std::string& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
  args.push_back(nullptr);
  GPid pid = 0;
  gint in = -1, out = -1, err = -1;
  GError* failure = nullptr;
  // An empty argv fails before spawning, with its own reason, because there is no program to run.
  if (argv.empty() ||
      !g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                         G_SPAWN_CLOEXEC_PIPES),
                                nullptr, nullptr, &pid, &in, &out, &err, &failure)) {
    // GLib's message is copied into the caller's string before the GError is freed.
    if (error) *error = failure ? failure->message : "no program given";
    if (failure) g_error_free(failure);
    return nullptr;
  }
  return std::unique_ptr<CaptionHelperProcess>(
      new CaptionHelperProcess(pid, in, out, err, std::move(observers)));
}

CaptionHelperProcess::CaptionHelperProcess(pid_t pid, int in, int out, int err,
                                           Observers observers)
    : pid_(pid), in_(in), out_(out), err_(err), observers_(std::move(observers)) {
  // Non-blocking, so read and write return EAGAIN instead of holding up the main loop.
  for (int fd : {in_, out_, err_}) g_unix_set_fd_nonblocking(fd, TRUE, nullptr);
  outSource_ = g_unix_fd_add(out_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             &CaptionHelperProcessSources::readable, this);
  errSource_ = g_unix_fd_add(err_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             &CaptionHelperProcessSources::readable, this);
  // The child watch needs G_SPAWN_DO_NOT_REAP_CHILD, which start passes; it reaps the child and
  // calls childExited.
  childSource_ = g_child_watch_add(pid_, &CaptionHelperProcessSources::childExited, this);
}

CaptionHelperProcess::~CaptionHelperProcess() {
  removeSource(outSource_);
  removeSource(errSource_);
  removeSource(inSource_);
  // Not reaped yet: our watch goes, but a data-less watch still reaps the child later, so no
  // zombie is left.
  if (childSource_) {
    removeSource(childSource_);
    g_child_watch_add(pid_, &CaptionHelperProcessSources::reapOnly, nullptr);
  }
  // Closing the helper's input is what tells it to stop; queued bytes not yet written are dropped.
  closeStdin();
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void CaptionHelperProcess::removeSource(unsigned& id) {
  if (id) g_source_remove(id);
  id = 0;
}

bool CaptionHelperProcess::writeLine(std::string_view line) {
  // Refused once closing has been asked for; the bound counts the line end, so with 1 MiB queued
  // nothing more fits.
  if (in_ < 0 || closeWhenFlushed_ || queuedBytes() + line.size() + 1 > kMaxQueuedBytes)
    return false;
  queued_.append(line);
  queued_ += '\n';
  // Tries to write at once; anything the pipe does not take waits for the writable watch.
  flush();
  return true;
}

void CaptionHelperProcess::closeInput() {
  closeWhenFlushed_ = true;
  flush();
}

void CaptionHelperProcess::kill() {
  if (!exited_) ::kill(pid_, SIGKILL);
}

void CaptionHelperProcess::flush() {
  while (in_ >= 0 && queuedFrom_ < queued_.size()) {
    // Writes from queuedFrom_ so a partial write resumes where the last one stopped without moving
    // the rest of the string.
    const ssize_t n = ::write(in_, queued_.data() + queuedFrom_, queued_.size() - queuedFrom_);
    if (n > 0) {
      queuedFrom_ += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!inSource_)
        inSource_ = g_unix_fd_add(in_, static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                                  &CaptionHelperProcessSources::writable, this);
      return;
    } else {
      // The helper closed its input (it is ending): nothing more can reach it.
      closeStdin();
      return;
    }
  }
  // Everything went out: the buffer is reset rather than trimmed, and a pending closeInput now
  // closes the pipe.
  queued_.clear();
  queuedFrom_ = 0;
  if (closeWhenFlushed_) closeStdin();
}

void CaptionHelperProcess::closeStdin() {
  removeSource(inSource_);
  if (in_ >= 0) close(in_);
  in_ = -1;
  queued_.clear();
  queuedFrom_ = 0;
}

// Lines longer than kMaxLineBytes are dropped whole: overlong stays set and the bytes are thrown
// away up to the next newline, which resets it.
bool CaptionHelperProcess::readFrom(int fd, size_t budget) {
  const bool isOut = fd == out_;
  std::string& line = isOut ? outLine_ : errLine_;
  bool& overlong = isOut ? outOverlong_ : errOverlong_;
  const auto& deliver = isOut ? observers_.onLine : observers_.onLogLine;
  const std::weak_ptr<bool> alive = alive_;
  char buffer[kReadChunk];
  size_t readThisTurn = 0;
  // The budget is checked before each read, so with 64 KiB chunks a turn takes four full reads, or
  // more when reads come back short.
  while (readThisTurn < budget) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Zero is end of file; any other error is treated the same way, closing the pipe.
    if (n <= 0) {
      // The end of the pipe; a last line without its line end still counts.
      if (!line.empty() && !overlong && deliver) {
        // Moved into a local first because deliver may destroy this object, member string
        // included.
        const std::string last = std::move(line);
        line.clear();
        deliver(last);
        if (alive.expired()) return false;
      }
      line.clear();
      close(fd);
      (isOut ? out_ : err_) = -1;
      return false;
    }
    readThisTurn += static_cast<size_t>(n);
    size_t from = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      // The limit counts the bytes already gathered plus this piece, so a line of 4 MiB is kept
      // and one byte more is dropped.
      if (!overlong && line.size() + (i - from) <= kMaxLineBytes) {
        line.append(buffer + from, i - from);
        // A carriage return before the newline is removed, so CRLF output gives the same lines as
        // LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string complete = std::move(line);
        line.clear();
        if (deliver) deliver(complete);
        if (alive.expired()) return false;
      }
      overlong = false;
      line.clear();
      from = i + 1;
    }
    // The unfinished tail is kept for the next read; if it alone passes the limit, the line
    // becomes overlong.
    if (!overlong) {
      line.append(buffer + from, static_cast<size_t>(n) - from);
      if (line.size() > kMaxLineBytes) {
        overlong = true;
        line.clear();
      }
    }
  }
  return true;
}

void CaptionHelperProcess::reaped(int waitStatus) {
  // Set first, so kill() no longer signals a pid whose process is gone.
  exited_ = true;
  g_spawn_close_pid(pid_);
  closeStdin();
  // Everything the helper wrote is in the pipes by now: read it before saying it ended. (A
  // process it left behind could keep a pipe open; what is not there yet is not waited for.)
  const std::weak_ptr<bool> alive = alive_;
  for (int* fd : {&out_, &err_}) {
    if (*fd < 0) continue;
    unsigned& source = fd == &out_ ? outSource_ : errSource_;
    // No budget here: the pipe is drained until EAGAIN or its end, since no later turn will read
    // it.
    const bool open = readFrom(*fd, SIZE_MAX);
    if (alive.expired()) return;
    removeSource(source);
    // True means readFrom stopped at EAGAIN and left the pipe open; false means it already closed
    // it.
    if (open) {
      close(*fd);
      *fd = -1;
    }
  }
  if (observers_.onExit) observers_.onExit(exitStatus(waitStatus));
}

}  // namespace quorvel::captions

// The helper process: announces itself with a hello event carrying the caption capabilities,
// reads commands from standard input on a reader thread with a 4 MiB stack, and parks the main
// thread until an exit fires. At the end of input it stops any running session and exits with
// status 0 when that stop completes, or 10 seconds after the end of input at the latest. SIGTERM
// and SIGINT end it the same way (a second one ends it at once).
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>

#include "caption_engine/base/caption_mutex.h"
#include "helper/caption_engine_bridge.h"
#include "helper/caption_wire.h"
#include "helper/command_dispatcher.h"
#include "helper/command_reader.h"
#include "helper/wire.h"

namespace {

using namespace quorvel;
using namespace quorvel::helper;

constexpr int64_t kCapabilityWaitMs = 2000;
constexpr size_t kReaderStackBytes = 4 * 1024 * 1024;
constexpr std::chrono::seconds kFallbackExitDelay{10};
// Half to send what is queued, half to complete a line then half written.
constexpr std::chrono::milliseconds kExitFlushTime{1000};

// The process's way out: an exit request, or the fallback deadline armed at end of input.
// Any thread may request; only the main thread waits and exits.
class ExitLatch {
 public:
  void request(int status) {
    {
      CaptionMutexLock lock(mutex_);
      if (!status_) status_ = status;
    }
    changed_.notify_all();
  }

  void armFallback(std::chrono::steady_clock::duration delay) {
    {
      CaptionMutexLock lock(mutex_);
      if (!deadline_) deadline_ = std::chrono::steady_clock::now() + delay;
    }
    changed_.notify_all();
  }

  // Blocks until an exit is requested or the fallback deadline passes; returns the status.
  int wait() {
    CaptionMutexLock lock(mutex_);
    for (;;) {
      if (status_) return *status_;
      if (deadline_) {
        if (!mutex_.waitUntil(changed_, *deadline_) && !status_) return 0;
      } else {
        mutex_.wait(changed_);
      }
    }
  }

  // At most `cap`, and no more than is left before the fallback deadline, if one is armed.
  std::chrono::milliseconds timeLeft(std::chrono::milliseconds cap) {
    CaptionMutexLock lock(mutex_);
    if (!deadline_) return cap;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), cap);
  }

 private:
  CaptionMutex mutex_;
  std::condition_variable changed_;
  std::optional<int> status_ CAPTION_GUARDED_BY(mutex_);
  std::optional<std::chrono::steady_clock::time_point> deadline_ CAPTION_GUARDED_BY(mutex_);
};

ExitLatch exitLatch;
pthread_t stdinThread;
// Written by the signal handler, read by the thread that turns signals into a shutdown.
int signalPipe[2] = {-1, -1};

// A descriptor among 0, 1 and 2 that the host left closed would be taken by the next file anyone
// opens, and the reader or the writer would then use that file. Put /dev/null there first.
void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The end of input, or a termination signal: stop whatever session runs and exit when that stop
// completes, within the fallback bound. Runs once, whichever comes first.
void shutDown() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Armed first so that the 10-second bound holds even if the stop call itself stalls.
    exitLatch.armFallback(kFallbackExitDelay);
    CaptionEngine::shared().stop(std::nullopt,
                                 [](CaptionEngine::Outcome) { exitLatch.request(0); });
  });
}

void endOfInput() { shutDown(); }

extern "C" void onTerminationSignal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Async-signal-safe: the byte wakes the signal thread, which does the work.
  [[maybe_unused]] const ssize_t n = write(signalPipe[1], &number, 1);
  errno = saved;
}

void* signalMain(void*) {
  int received = 0;
  for (;;) {
    unsigned char number = 0;
    const ssize_t n = read(signalPipe[0], &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return nullptr;
    if (++received > 1) {
      exitLatch.request(0);  // asked twice: do not wait for the stop
      continue;
    }
    Wire::log(std::string(number == SIGINT ? "SIGINT" : "SIGTERM") +
              " received: stopping the session and exiting");
    shutDown();
  }
}

// SIGTERM and SIGINT stop the session as the end of input does. The handler only writes a byte to
// a pipe; a thread of its own reads it and starts the shutdown.
void catchTerminationSignals() {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
  pthread_t thread;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const bool started = pthread_create(&thread, &attr, signalMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the reader's blocking read goes on undisturbed
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void* readerMain(void*) {
  runReaderLoop(STDIN_FILENO, [](const Json& command) { handle(command); });
  endOfInput();
  return nullptr;
}

bool startReaderThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kReaderStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const bool started = pthread_create(&stdinThread, &attr, readerMain, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

}  // namespace

int main() {
  // Each session runs on threads of its own; with an allocator pool per thread, a long-lived
  // helper kept a model's worth of freed memory in pools of threads long gone (150 to 300 MB
  // after a stop). Two pools keep a stopped helper near its idle size.
  mallopt(M_ARENA_MAX, 2);
  ensureStandardDescriptors();
  // A host that closes our standard output must not kill us mid-write; failed writes are dropped.
  signal(SIGPIPE, SIG_IGN);
  catchTerminationSignals();

  CaptionEngine& engine = CaptionEngine::shared();
  Json hello = Json::object();
  hello["helper"] = "macos";
  hello["version"] = 1;
  hello["captions"] = CaptionWire::capabilities(engine.core().capabilities(kCapabilityWaitMs));
  Wire::event("hello", std::move(hello));
  Wire::log("quorvel caption helper ready");

  if (!startReaderThread()) {
    Wire::log("reader thread could not start; reading on the main thread");
    readerMain(nullptr);
  }

  const int status = exitLatch.wait();
  // Give the host a moment to take what is queued (a host that does not read only costs that
  // moment, and the exit stays within the bound set at end of input), then end at once: engine
  // threads may still be running.
  Wire::holdForExit(static_cast<int>(exitLatch.timeLeft(kExitFlushTime).count()));
  _exit(status);
}

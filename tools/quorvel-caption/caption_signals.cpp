#include "caption_signals.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "caption_subtitle_file.h"

namespace quorvel::tools::CaptionSignals {

namespace {

// What the handler needs, as a signal handler may touch it.
struct State {
  volatile std::sig_atomic_t interrupted = 0;
  volatile std::sig_atomic_t wakeFd = -1;
};
State gSignals;

extern "C" void onSignal(int) {
  if (gSignals.interrupted) {
    // A second Ctrl-C: the subtitle files already hold what was captioned (they are only ever
    // replaced whole); only a temporary file may be left to remove.
    CaptionSubtitleFile::cleanUpFromSignal();
    _exit(130);
  }
  gSignals.interrupted = 1;
  const int saved = errno;
  const char byte = 's';
  if (gSignals.wakeFd >= 0) (void)!write(gSignals.wakeFd, &byte, 1);
  errno = saved;
}

}  // namespace

void install() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void watch(int wakeFd) { gSignals.wakeFd = wakeFd; }

bool interrupted() { return gSignals.interrupted != 0; }

}  // namespace quorvel::tools::CaptionSignals

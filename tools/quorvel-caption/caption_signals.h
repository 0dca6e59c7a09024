// Ctrl-C (SIGINT) and SIGTERM for the captioner: the first asks the run to stop (a flag, and a
// byte written to the descriptor the run waits on); a second removes the temporary file of a
// subtitle replacement in progress and ends the program at once with status 130. The signal
// state is the captioner's one global.
//
// Threads: install() and watch() on the main thread; interrupted() from any thread.
#pragma once

namespace quorvel::tools::CaptionSignals {

// Installs the handlers (once).
void install();
// The descriptor a signal writes a byte to (-1: none).
void watch(int wakeFd);
// Whether a stop was asked for.
bool interrupted();

}  // namespace quorvel::tools::CaptionSignals

// The captioner's model commands: --list-models, --install-model NAME (with a progress bar on a
// terminal, progress lines otherwise) and --remove-model NAME, on the engine's catalog of models.
//
// Threads: the main thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::tools::CaptionModelCommands {

int list();
int install(const std::string& name);
int remove(const std::string& name);

// "146 MB", "5.1 kB", "0 B": a size as people read it.
std::string size(uint64_t bytes);

}  // namespace quorvel::tools::CaptionModelCommands

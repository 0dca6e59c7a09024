// Test support for the sound server the tests run against (the one PULSE_SERVER names): running a
// shell command such as pactl for its output, and loading a module for the life of an object.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::support {

// Runs a shell command and returns its output without the trailing newline.
inline std::string shellOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Loads a module into the server until unload or the end of the object's life; load again loads
// it anew.
class ServerModule {
 public:
  explicit ServerModule(std::string arguments) : arguments_(std::move(arguments)) { load(); }
  ~ServerModule() { unload(); }
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  bool load() {
    if (index_.empty()) index_ = shellOutput("pactl load-module " + arguments_ + " 2>/dev/null");
    return loaded();
  }
  void unload() {
    if (!index_.empty()) std::system(("pactl unload-module " + index_ + " 2>/dev/null").c_str());
    index_.clear();
  }
  bool loaded() const { return !index_.empty(); }

 private:
  std::string arguments_;
  std::string index_;
};

}  // namespace quorvel::support

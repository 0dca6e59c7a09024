// The loopback HTTP server of the model installer's tests (tests/support/model_server.py), run as
// a child process over a directory of files: its addresses, and the requests it has seen.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quorvel::models::testing {

struct SeenRequest {
  std::string path;
  std::string range;  // empty without a Range header
};

class ModelTestServer {
 public:
  // Serves `root`; throws when the server does not say where it listens within ten seconds.
  explicit ModelTestServer(std::filesystem::path root, std::filesystem::path log)
      : log_(std::move(log)) {
    support::ChildProcess::Options o;
    o.argv = {"/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/support/model_server.py",
              root.string(), log_.string()};
    o.in = support::ChildProcess::Stream::devNull;
    o.err = support::ChildProcess::Stream::inherit;
    child_ = std::make_unique<support::ChildProcess>(o);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{child_->stdoutFd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error("the model server did not start");
      char buf[64];
      const ssize_t n = ::read(child_->stdoutFd(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the model server ended before it listened");
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the model server said " + line);
    port_ = std::stoi(line.substr(5));
  }
  ~ModelTestServer() { child_->terminate(std::chrono::milliseconds(500)); }

  // "http://127.0.0.1:PORT" + path ("/files/a.bin").
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::vector<SeenRequest> requests() const {
    std::vector<SeenRequest> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      out.push_back({j.value("path", ""), j["range"].is_string() ? j["range"].get<std::string>()
                                                                   : std::string()});
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<support::ChildProcess> child_;
  int port_ = 0;
};

// A catalog entry offering the fabricated model in `root`/`folder` as the default of `locale`
// (language: the locale's first part), each of its files fetched from `server` at `route` +
// folder + "/" + file ("/files/" serves them as they are, "/slow/100/" at 100 bytes a second).
inline nlohmann::json offeredModel(const ModelTestServer& server, const std::filesystem::path& root,
                                   const std::string& folder, const std::string& name,
                                   const std::string& kind, const std::string& locale,
                                   const std::string& route = "/files/") {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& e : std::filesystem::directory_iterator(root / folder)) {
    const std::string file = e.path().filename();
    files.push_back({{"name", file},
                     {"url", server.url(route + folder + "/" + file)},
                     {"size", std::filesystem::file_size(e.path())}});
  }
  return {{"name", name},
          {"languages", {locale.substr(0, locale.find('-'))}},
          {"locales", {locale}},
          {"defaultFor", {locale}},
          {"engine", "sherpa-onnx"},
          {"kind", kind},
          {"license", "Apache-2.0"},
          {"description", "a fabricated model"},
          {"files", files}};
}

// Writes a catalog of the models to `path`; its path, for QUORVEL_CATALOG.
inline std::string writeCatalog(const std::filesystem::path& path,
                                const std::vector<nlohmann::json>& models) {
  std::ofstream(path) << nlohmann::json{{"catalog", 1}, {"models", models}}.dump();
  return path.string();
}

}  // namespace quorvel::models::testing

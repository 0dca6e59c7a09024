// SHA-256 digests of bytes and files, as lower-case hex: what a download is checked against, and
// how a model's files are known again once they have been checked. The work is done by OpenSSL's
// libcrypto, opened the first time a digest is asked for, so a process that never installs or
// checks a model does not load it.
//
// Threads: any thread; each Sha256 belongs to the thread using it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Sha256 {
 public:
  // Throws std::runtime_error when libcrypto cannot be loaded.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The digest of everything given so far, as 64 lower-case hex digits. Ends the digest: update
  // may not be called afterwards.
  std::string hexDigest();

  // Whether libcrypto can be loaded here (and why not, when it cannot).
  static bool available(std::string* why = nullptr);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of a string, or of a file's whole content read in pieces. Nothing (with the reason
// in *error) when the file cannot be read or libcrypto cannot be loaded.
std::optional<std::string> sha256Hex(std::string_view data, std::string* error = nullptr);
std::optional<std::string> sha256OfFile(const std::filesystem::path& path,
                                        std::string* error = nullptr);

}  // namespace quorvel

// Why a download, an unpacking or an installation of a model failed: a small value the caller
// maps onto its own errors (the runtime onto a model-missing failure with the message).
//
// Threads: a value type; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::models {

enum class InstallFailureCode {
  unavailable,     // libcurl, libarchive or libcrypto cannot be loaded here
  network,         // the server could not be reached, or the transfer broke and did not resume
  notFound,        // the server answered that the address has nothing (404, 410, a missing file)
  timeout,         // no connection, or no data, within the time allowed
  tooLarge,        // more bytes than the catalog allows
  digestMismatch,  // the bytes differ from the published SHA-256
  digestChanged,   // the bytes differ from those installed from the same address before
  badArchive,      // the archive is truncated, corrupt or lacks a file the catalog names
  unsafeEntry,     // an archive entry would land outside the model's directory
  noSpace,         // the disk is full, or would be
  io,              // a file or directory could not be read or written
  cancelled,       // the caller asked to stop
  proofFailed,     // the installed files did not prove to be a working model
};

// "network", "not_found", ... : a word for logs and tests.
std::string_view installFailureWord(InstallFailureCode code);

struct InstallFailure {
  InstallFailureCode code = InstallFailureCode::io;
  std::string message;
};

}  // namespace quorvel::models

// Downloads one address (https, http or file) into a file, as model installs need it: redirects
// followed (never from https down to http, never to a file), connect and stall timeouts, resumed
// with a byte range after a cut from where the file ends (so a later download of the same file
// continues a partial one too), capped at a size, with progress, and cancelled promptly through
// a stop token. libcurl is loaded on the first download.
//
// Threads: downloadFile runs on the caller's thread, and calls `progress` there (with no lock of
// ours held). A stop requested from any thread wakes the transfer at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "caption_engine/models/install_failure.h"

namespace quorvel::models {

struct DownloadOptions {
  std::chrono::milliseconds connectTimeout{15000};
  // An attempt that receives nothing for this long ends as stalled (whole seconds). libcurl
  // measures the speed over its last five seconds, so a stall right after data flowed is noticed
  // up to five seconds later than this.
  std::chrono::seconds stallTimeout{30};
  // Attempts in a row that may fail without adding a byte before the download gives up; an
  // attempt that adds bytes (a cut connection) starts the count again.
  int attemptsWithoutProgress = 3;
  // Waits between attempts grow from this, doubling, to eight times it.
  std::chrono::milliseconds retryWait{250};
  long maxRedirects = 8;
  // The file may not grow beyond this many bytes (0: no limit).
  uint64_t maxBytes = 0;
};

struct DownloadProgress {
  uint64_t bytes = 0;     // in the file so far, resumed bytes included
  uint64_t expected = 0;  // the whole file's size as the server gives it; 0 while unknown
};

struct DownloadReport {
  uint64_t bytes = 0;      // the file's size
  uint64_t resumedAt = 0;  // where the last attempt began (0: from the start)
  int attempts = 0;
  long responseCode = 0;  // of the last attempt (200, 206; 0 for file addresses)
  std::string finalUrl;   // after redirects
};

using DownloadProgressFn = std::function<void(const DownloadProgress&)>;

// Fetches `url` into `file`, continuing from the bytes `file` already holds. On failure the file
// keeps what arrived, for a later download to resume, except after a refusal (too large, or a
// server that answers a range with something else), when it is emptied.
std::optional<InstallFailure> downloadFile(const std::string& url,
                                           const std::filesystem::path& file,
                                           const DownloadOptions& options, std::stop_token stop,
                                           const DownloadProgressFn& progress = {},
                                           DownloadReport* report = nullptr);

}  // namespace quorvel::models

// Unpacks a release archive (.tar.bz2, also gzip and xz) into a directory of our own, refusing
// anything that could land outside it: absolute names, ".." components, links whose targets
// leave the directory, entries reached through a link, devices and pipes. Only the members asked
// for are written (all of them when none are named); the bytes written and the bytes unpacked
// are both capped, so a small archive cannot fill the disk. libarchive is loaded on the first
// archive.
//
// Threads: unpackArchive runs on the caller's thread and calls `progress` there; a stop requested
// from any thread ends it at the next block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "caption_engine/models/install_failure.h"

namespace quorvel::models {

struct UnpackOptions {
  // The directory the members are under, taken off their names; empty when the archive's
  // layout is not known beforehand (everything is unpacked as it is named).
  std::string root;
  // The members to write, named below `root`; empty: every member. A named member the archive
  // lacks fails the unpacking.
  std::vector<std::string> keep;
  uint64_t maxWrittenBytes = 0;   // 0: no limit
  uint64_t maxUnpackedBytes = 0;  // everything decompressed, skipped members too; 0: no limit
};

struct UnpackProgress {
  uint64_t archiveBytesRead = 0;  // of the archive file
  uint64_t archiveSize = 0;
  uint64_t written = 0;
};

struct UnpackReport {
  std::vector<std::string> written;  // regular files written, named below `root`
  uint64_t writtenBytes = 0;
};

using UnpackProgressFn = std::function<void(const UnpackProgress&)>;

// Unpacks `archive` into `into`, an empty directory. On failure `into` may hold part of the
// archive; the caller removes it.
std::optional<InstallFailure> unpackArchive(const std::filesystem::path& archive,
                                            const std::filesystem::path& into,
                                            const UnpackOptions& options, std::stop_token stop,
                                            const UnpackProgressFn& progress = {},
                                            UnpackReport* report = nullptr);

}  // namespace quorvel::models

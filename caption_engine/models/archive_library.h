// The libarchive functions the unpacker calls, looked up in libarchive the first time an archive
// is unpacked rather than linked, so a process that never installs a model never loads it (nor
// the compression libraries it brings).
//
// Threads: any thread; the first call loads, later calls share the result. Each archive object
// belongs to one thread.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace quorvel::models {

#define QUORVEL_ARCHIVE_FUNCTIONS(X)   \
  X(archive_read_new)                  \
  X(archive_read_free)                 \
  X(archive_read_support_filter_bzip2) \
  X(archive_read_support_filter_gzip)  \
  X(archive_read_support_filter_xz)    \
  X(archive_read_support_format_tar)   \
  X(archive_read_open_fd)              \
  X(archive_read_next_header)          \
  X(archive_read_data)                 \
  X(archive_read_data_skip)            \
  X(archive_error_string)              \
  X(archive_filter_bytes)              \
  X(archive_entry_pathname)            \
  X(archive_entry_filetype)            \
  X(archive_entry_symlink)             \
  X(archive_entry_hardlink)            \
  X(archive_entry_size)                \
  X(archive_entry_size_is_set)         \
  X(archive_entry_perm)

struct ArchiveFunctions {
#define QUORVEL_ARCHIVE_FIELD(name) decltype(&::name) name = nullptr;
  QUORVEL_ARCHIVE_FUNCTIONS(QUORVEL_ARCHIVE_FIELD)
#undef QUORVEL_ARCHIVE_FIELD
};

// The functions, loading libarchive on the first call; nothing when it cannot be loaded or lacks
// a function, with the reason in `error` when one is given.
const ArchiveFunctions* loadArchive(std::string* error = nullptr);

}  // namespace quorvel::models

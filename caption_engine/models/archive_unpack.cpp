/*
 * Unpacks a tar archive into an existing directory through the lazily loaded libarchive table, one
 * entry at a time. unpackArchive opens the file, registers the bzip2, gzip and xz filters and the
 * tar format, then hands the open archive to an Unpacker. The Unpacker's run loop reads each
 * header and passes it to handle for checks and writing, then updates progress and the
 * decompressed-size cap. Every refusal is thrown as a Refusal from deep in that loop and caught
 * only in unpackArchive, which returns it as the InstallFailure. Files, links and directories are
 * made with the *at calls relative to a descriptor held on the target directory.
 */
#include "caption_engine/models/archive_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "caption_engine/models/archive_library.h"

namespace quorvel::models {

namespace {

using Code = InstallFailureCode;

// Owns one descriptor and closes it when destroyed. Moving leaves the source at -1, and move
// assignment swaps, so the descriptor held before is closed when the moved-from object goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Carries a failure up through run and handle to unpackArchive, the only place it is caught.
struct Refusal {
  InstallFailure failure;
};

[[noreturn]] void refuse(Code code, std::string message) { throw Refusal{{code, std::move(message)}}; }

// Splits on every slash and keeps empty pieces: "a//b/" gives "a", "", "b" and "", and an empty
// path gives one empty piece, so callers may always pop the last element.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// An entry's name as a path inside the archive: "." and empty components dropped; an absolute
// name or one with a ".." component is refused.
std::string normalised(const std::string& raw) {
  if (!raw.empty() && raw.front() == '/') {
    refuse(Code::unsafeEntry, "the archive holds \"" + raw + "\", an absolute path");
  }
  std::vector<std::string> kept;
  for (std::string& part : split(raw)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") refuse(Code::unsafeEntry, "the archive holds \"" + raw + "\", which climbs out");
    kept.push_back(std::move(part));
  }
  return join(kept);
}

// Whether a link at `at` (a path inside the target directory) with this target stays inside.
bool staysInside(const std::string& at, const std::string& target) {
  // Walks the target from the link's directory, popping on each "..". For "bin/run" to "../lib/x"
  // the directory starts as bin, ".." empties it, and lib/x is still inside. "../../x" needs a
  // second pop with nothing left, so it is refused. An absolute or empty target is never inside.
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> where = split(at);
  where.pop_back();  // the link's own name
  for (const std::string& part : split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

class Unpacker {
 public:
  Unpacker(const ArchiveFunctions& a, const std::filesystem::path& into,
           const UnpackOptions& options, std::stop_token stop, const UnpackProgressFn& progress,
           uint64_t archiveSize)
      : a_(a), options_(options), stop_(std::move(stop)), progress_(progress) {
    // The archive's size on disk, taken by the caller from fstat, is what progress is reported
    // against.
    progressNow_.archiveSize = archiveSize;
    // Every later file, link and directory is made relative to this descriptor.
    root_ = Fd(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.fd < 0) refuse(Code::io, "cannot open " + into.string() + ": " + std::strerror(errno));
    keep_.insert(options.keep.begin(), options.keep.end());
    buffer_.resize(1 << 16);
  }

  void run(archive* ar) {
    archive_entry* entry = nullptr;
    while (true) {
      checkStop();
      const int r = a_.archive_read_next_header(ar, &entry);
      if (r == ARCHIVE_EOF) break;
      // Values below ARCHIVE_WARN are failures; a warning still lets the entry be handled.
      if (r < ARCHIVE_WARN) refuse(Code::badArchive, "the archive is damaged: " + errorOf(ar));
      handle(ar, entry);
      noteProgress(ar);
    }
    // Checked only after the whole archive is read, since members may come in any order.
    for (const std::string& name : options_.keep) {
      if (!written_.count(name)) refuse(Code::badArchive, "the archive lacks " + name);
    }
    // Set to the full size so the last report shows completion, whatever the reader counted.
    progressNow_.archiveBytesRead = progressNow_.archiveSize;
    if (progress_) progress_(progressNow_);
  }

  UnpackReport report() const {
    UnpackReport r;
    r.written.assign(written_.begin(), written_.end());
    r.writtenBytes = writtenBytes_;
    return r;
  }

 private:
  std::string errorOf(archive* ar) const {
    const char* e = a_.archive_error_string(ar);
    return e ? e : "unknown error";
  }

  void checkStop() const {
    if (stop_.stop_requested()) refuse(Code::cancelled, "unpacking was cancelled");
  }

  void noteProgress(archive* ar) {
    // In libarchive, filter -1 counts raw bytes read from the file and filter 0 counts the
    // decompressed stream. The cap applies to the decompressed stream, which includes tar headers
    // and skipped members, and it is checked after each header and each written block.
    progressNow_.archiveBytesRead = static_cast<uint64_t>(a_.archive_filter_bytes(ar, -1));
    progressNow_.written = writtenBytes_;
    const auto unpacked = static_cast<uint64_t>(a_.archive_filter_bytes(ar, 0));
    if (options_.maxUnpackedBytes != 0 && unpacked > options_.maxUnpackedBytes) {
      refuse(Code::tooLarge, "the archive unpacks to more than the " +
                                 std::to_string(options_.maxUnpackedBytes) + " bytes allowed");
    }
    if (progress_) progress_(progressNow_);
  }

  void handle(archive* ar, archive_entry* entry) {
    const char* rawName = a_.archive_entry_pathname(entry);
    const std::string raw = rawName ? rawName : "";
    const std::string name = normalised(raw);
    const char* hardlink = a_.archive_entry_hardlink(entry);
    const auto type = a_.archive_entry_filetype(entry);
    // The name with options_.root taken off, or nothing when the entry lies outside root.
    const std::optional<std::string> rel = belowRoot(name);
    // Nothing is reached through a link, whether or not the link itself was made.
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      // Each proper prefix of the normalised name (a and a/b for a/b/c) is looked up among earlier
      // link names; the entry's own name is not.
      if (links_.count(name.substr(0, slash))) {
        refuse(Code::unsafeEntry, "the archive holds \"" + raw + "\", which passes through a link");
      }
    }
    // Recorded before any refusal or skip, so even a link outside root, or one never made, blocks
    // later entries below it.
    if (type == AE_IFLNK || hardlink) links_.insert(name);
    if (type == AE_IFLNK) {
      // Judged where it would be made: a link that stays inside the archive's root directory
      // but climbs out of the model's directory is refused too.
      const char* target = a_.archive_entry_symlink(entry);
      if (!target || !staysInside(rel ? *rel : name, target)) {
        refuse(Code::unsafeEntry, "the archive holds a link \"" + raw + "\" to \"" +
                                      (target ? target : "") + "\", outside the model");
      }
    } else if (!hardlink && type != AE_IFREG && type != AE_IFDIR) {
      refuse(Code::unsafeEntry, "the archive holds \"" + raw + "\", which is neither a file, a "
                                "directory nor a link");
    }
    std::optional<std::string> relTarget;
    if (hardlink) {
      // The hard link's target goes through the same normalising and root checks. It must name a
      // member below root, not root itself.
      relTarget = belowRoot(normalised(hardlink));
      if (!relTarget || relTarget->empty()) {
        refuse(Code::unsafeEntry, "the archive holds a link \"" + raw + "\" to \"" + hardlink +
                                      "\", outside the model");
      }
    }
    // Entries outside root, root itself and members not in keep are skipped. libarchive still
    // reads past their data, so they count toward the unpacked cap.
    if (!rel || rel->empty() || !wanted(*rel)) {
      a_.archive_read_data_skip(ar);
      return;
    }
    if (type == AE_IFDIR && !hardlink) {
      // The appended "." is the component directoryFor drops, so every component of rel is made:
      // "a/b" becomes "a/b/.", and both a and b are created.
      directoryFor(*rel + "/.", raw);  // makes the directory and those above it
      return;
    }
    const std::vector<std::string> parts = split(*rel);
    Fd parent = directoryFor(*rel, raw);
    const std::string& leaf = parts.back();
    if (hardlink) {
      // A hard link may only repeat a file this archive already wrote.
      if (!written_.count(*relTarget)) {
        refuse(Code::unsafeEntry, "the archive holds a link \"" + raw + "\" to \"" + hardlink +
                                      "\", which it has not written");
      }
      // With flags 0, linkat links the named target itself and does not follow a symlink in its
      // last component.
      if (::linkat(root_.fd, relTarget->c_str(), parent.fd, leaf.c_str(), 0) != 0) {
        refuse(Code::io, "cannot link " + *rel + ": " + std::strerror(errno));
      }
      written_.insert(*rel);
      return;
    }
    if (type == AE_IFLNK) {
      // The link text is written as the archive gives it, unnormalised; staysInside has already
      // judged it.
      if (::symlinkat(a_.archive_entry_symlink(entry), parent.fd, leaf.c_str()) != 0) {
        // EEXIST means two entries share this name, which is the archive's fault rather than the
        // disk's.
        refuse(errno == EEXIST ? Code::badArchive : Code::io,
               "cannot make the link " + *rel + ": " + std::strerror(errno));
      }
      return;
    }
    // Only whether any execute bit is set survives, giving 0755 or 0644; any other permission bits
    // from the archive are dropped.
    const mode_t mode = (a_.archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    // O_EXCL refuses a name that already exists, so a repeated entry fails. O_NOFOLLOW keeps a
    // symlink in the last component from being opened.
    Fd out(::openat(parent.fd, leaf.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) {
      if (errno == EEXIST) refuse(Code::badArchive, "the archive holds " + *rel + " twice");
      refuse(errno == ENOSPC ? Code::noSpace : Code::io,
             "cannot write " + *rel + ": " + std::strerror(errno));
    }
    while (true) {
      checkStop();
      const la_ssize_t n = a_.archive_read_data(ar, buffer_.data(), buffer_.size());
      if (n == 0) break;
      if (n < 0) refuse(Code::badArchive, "the archive is damaged at " + *rel + ": " + errorOf(ar));
      // Checked before the write, so the cap is never passed: with a 100-byte cap and 90 bytes
      // written, a 20-byte block is refused and none of it is written.
      if (options_.maxWrittenBytes != 0 &&
          writtenBytes_ + static_cast<uint64_t>(n) > options_.maxWrittenBytes) {
        refuse(Code::tooLarge, "the archive's files are larger than the " +
                                   std::to_string(options_.maxWrittenBytes) + " bytes allowed");
      }
      writeAll(out.fd, buffer_.data(), static_cast<size_t>(n), *rel);
      writtenBytes_ += static_cast<uint64_t>(n);
      noteProgress(ar);
    }
    // Flushed to disk before the name counts as written.
    if (::fsync(out.fd) != 0) refuse(Code::io, "cannot write " + *rel + ": " + std::strerror(errno));
    written_.insert(*rel);
  }

  // write may take fewer bytes than asked, so the loop resumes where it stopped, and it retries
  // when a signal interrupts it.
  void writeAll(int fd, const char* data, size_t n, const std::string& rel) {
    size_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        refuse(errno == ENOSPC || errno == EDQUOT ? Code::noSpace : Code::io,
               "cannot write " + rel + ": " + std::strerror(errno));
      }
      done += static_cast<size_t>(w);
    }
  }

  // The name below the root, or nothing for members outside it.
  std::optional<std::string> belowRoot(const std::string& name) const {
    // For root "model": "model/a.onnx" gives "a.onnx", "model" gives an empty name, and "modelx/a"
    // gives nothing, since the match needs the slash after root.
    if (options_.root.empty()) return name;
    if (name == options_.root) return std::string();
    if (name.rfind(options_.root + "/", 0) == 0) return name.substr(options_.root.size() + 1);
    return std::nullopt;
  }

  bool wanted(const std::string& rel) const {
    // With no keep list every member is wanted. Otherwise only exact names are, so a directory
    // entry that is not listed is skipped.
    if (keep_.empty()) return true;
    if (keep_.count(rel)) return true;
    // Directories on the way to a kept member are made as they are needed.
    return false;
  }

  // Opens (making them as needed) the directories above `rel`'s last component, refusing to
  // pass through anything that is not a directory we made, such as a link.
  Fd directoryFor(const std::string& rel, const std::string& raw) {
    // The last component is dropped as the leaf the caller makes. An existing directory is reused,
    // and openat with O_NOFOLLOW and O_DIRECTORY fails on a symlink or a non-directory, which is
    // then refused.
    std::vector<std::string> parts = split(rel);
    parts.pop_back();
    // Duplicated so the returned Fd can close its own descriptor without closing root_.
    Fd dir(::dup(root_.fd));
    for (const std::string& part : parts) {
      if (part == ".") continue;
      if (::mkdirat(dir.fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        refuse(errno == ENOSPC ? Code::noSpace : Code::io,
               "cannot make the directory for " + rel + ": " + std::strerror(errno));
      }
      Fd next(::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.fd < 0) {
        refuse(Code::unsafeEntry, "the archive holds \"" + raw + "\", which passes through a link");
      }
      dir = std::move(next);
    }
    return dir;
  }

  const ArchiveFunctions& a_;
  // These refer to the caller's options and callback; unpackArchive's locals outlive the Unpacker.
  const UnpackOptions& options_;
  std::stop_token stop_;
  const UnpackProgressFn& progress_;
  UnpackProgress progressNow_;
  Fd root_;
  std::set<std::string> keep_;
  // Names below root of the regular files and hard links made so far.
  std::set<std::string> written_;
  std::set<std::string> links_;  // names of link members, as the archive gives them
  uint64_t writtenBytes_ = 0;
  std::vector<char> buffer_;
};

}  // namespace

std::optional<InstallFailure> unpackArchive(const std::filesystem::path& archivePath,
                                            const std::filesystem::path& into,
                                            const UnpackOptions& options, std::stop_token stop,
                                            const UnpackProgressFn& progress,
                                            UnpackReport* report) {
  std::string why;
  const ArchiveFunctions* a = loadArchive(&why);
  if (!a) return InstallFailure{Code::unavailable, "archives cannot be unpacked: " + why};
  // Declared before ar, so this descriptor closes only on return, after archive_read_free; the
  // archive reads from it until then.
  Fd in(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    return InstallFailure{Code::io, "cannot read " + archivePath.string() + ": " +
                                        std::strerror(errno)};
  }
  struct stat st {};
  fstat(in.fd, &st);
  archive* ar = a->archive_read_new();
  if (!ar) return InstallFailure{Code::io, "libarchive has no memory"};
  a->archive_read_support_filter_bzip2(ar);
  a->archive_read_support_filter_gzip(ar);
  a->archive_read_support_filter_xz(ar);
  a->archive_read_support_format_tar(ar);
  std::optional<InstallFailure> outcome;
  try {
    // Inside the try, so a failed open becomes the returned failure too; 1 << 16 is the block size
    // libarchive reads with.
    if (a->archive_read_open_fd(ar, in.fd, 1 << 16) != ARCHIVE_OK) {
      const char* e = a->archive_error_string(ar);
      refuse(Code::badArchive, archivePath.filename().string() +
                                   " is damaged or not an archive we read: " +
                                   (e ? e : "unknown format"));
    }
    Unpacker unpacker(*a, into, options, stop, progress, static_cast<uint64_t>(st.st_size));
    unpacker.run(ar);
    // The report is filled only when the whole archive was unpacked.
    if (report) *report = unpacker.report();
  } catch (const Refusal& r) {
    outcome = r.failure;
  }
  // Freed on success and after a refusal alike.
  a->archive_read_free(ar);
  // An empty optional means the archive was unpacked.
  return outcome;
}

}  // namespace quorvel::models

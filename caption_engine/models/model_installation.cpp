/*
 * Installs one catalog model into a store directory, and removes one. Installer::run holds a
 * per-model lock for the whole run. It plans the sources (one archive, or each catalog file) and
 * refuses early when the disk cannot hold them. Each source is downloaded into .partial/<model>
 * with resume and checked against a published or earlier recorded SHA-256. The model is then
 * assembled in a fresh staging directory by hard links or by unpacking, given an install.json
 * manifest, optionally proven, and renamed into place. Failures are thrown as Failed from any
 * depth and turned into an InstallFailure by ModelInstallation::run. Progress is kept in an atomic
 * fraction and passed to the callback only on meaningful change.
 */
#include "caption_engine/models/model_installation.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "caption_engine/base/sha256_digest.h"
#include "caption_engine/models/archive_unpack.h"
#include "caption_engine/models/install_lock.h"

namespace quorvel::models {

namespace fs = std::filesystem;
using Code = InstallFailureCode;
using nlohmann::json;

namespace {

// The manifest's presence as a regular file in a model's directory is what marks the model
// installed.
constexpr const char* kManifest = "install.json";

// Carries a failure out of any depth of Installer as an exception; ModelInstallation::run catches
// it and returns the failure.
struct Failed {
  InstallFailure failure;
};

[[noreturn]] void fail(Code code, std::string message) { throw Failed{{code, std::move(message)}}; }

// One decimal, in megabytes of 10^6 bytes: 1234567 bytes gives "1.2 MB".
std::string megabytes(uint64_t bytes) {
  std::ostringstream s;
  s.precision(1);
  s << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
  return s.str();
}

// Bytes an unprivileged process may still write on the filesystem holding dir: available blocks
// times fragment size, or nothing when statvfs fails.
std::optional<uint64_t> freeBytes(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// A missing or unreadable file counts as empty, which is how a source with no partial reads as a
// fresh start.
uint64_t sizeOr0(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

// Flushes a file or directory to disk; a path that cannot be opened is skipped, and fsync's result
// is not checked.
void syncPath(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Syncing the parent directory is what makes a rename inside it durable.
void syncDirectory(const fs::path& dir) { syncPath(dir, O_RDONLY | O_DIRECTORY); }

// Writes a file through a temporary file beside it, synced, then renamed over it.
void writeAtomically(const fs::path& path, const std::string& text) {
  // Readers of path see the old text or the whole new one, never a half-written file; a .tmp left
  // by an earlier crash is simply truncated.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The flush comes first, so a failed write shows in the stream state before the stream closes.
    if (!out) fail(Code::io, "cannot write " + tmp.string());
  }
  syncPath(tmp, O_RDONLY);
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fail(Code::io, "cannot write " + path.string() + ": " + ec.message());
  syncDirectory(path.parent_path());
}

// A missing file, unparsable text (parsing with exceptions off yields a discarded value) or a
// non-object all read as an empty object, so callers get no error from here.
json readJson(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return json::object();
  std::ostringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

std::string digestOf(const fs::path& file) {
  std::string why;
  auto d = sha256OfFile(file, &why);
  // A failure because no SHA-256 implementation is available is reported as unavailable; any other
  // failure is reported as an I/O failure.
  if (!d) fail(Sha256::available() ? Code::io : Code::unavailable, why);
  return *d;
}

// The last part of an address's path: the name a download is kept under.
std::string lastPart(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "download";
  return name;
}

// One thing to download: the archive, or one of the model's files.
struct Source {
  std::string url;
  fs::path partial;
  // The catalog size, or 0 when unknown; it caps the download and counts toward the space check.
  uint64_t maxBytes = 0;
  std::string sha256;  // published
  const CatalogFile* file = nullptr;  // null for the archive
  // Set after each completed download, then written to the manifest and the digest record.
  std::string digest;  // of what arrived
};

// Lives for one run; the members hold that run's progress state and result, and the model, options
// and callback are borrowed from ModelInstallation.
class Installer {
 public:
  Installer(const CatalogModel& model, const fs::path& store, const ModelInstallOptions& options,
            std::stop_token stop, const ModelInstallProgressFn& progress,
            std::atomic<double>& fraction)
      : model_(model),
        store_(store),
        options_(options),
        stop_(std::move(stop)),
        progress_(progress),
        fraction_(fraction) {}

  // The lock covers the installed check through placing, so two installers of one model never
  // download or place at once. Staging is removed on every exit. Partials survive a failed
  // download so a later run can resume them.
  ModelInstallResult run() {
    const fs::path partials = store_ / ".partial" / model_.name;
    std::error_code ec;
    // The lock and digest directories must exist before the lock is taken; partials are kept per
    // model.
    for (const fs::path& d : {store_ / ".locks", partials, store_ / ".digests"}) {
      fs::create_directories(d, ec);
      if (ec) fail(ec == std::errc::no_space_on_device ? Code::noSpace : Code::io,
                   "cannot make " + d.string() + ": " + ec.message());
    }
    InstallFailure why;
    auto lock = InstallLock::acquire(store_ / ".locks" / (model_.name + ".lock"), stop_, &why,
                                     [this] { report(InstallStage::waiting, 0); });
    // A lock not acquired ends the run with the failure that acquire wrote into why.
    if (!lock) throw Failed{why};
    result_.waitedForAnotherInstaller = lock->waited();
    result_.directory = installedModelDirectory(store_, model_.name);
    // Without replace, an installed model is reported from its own manifest and nothing is
    // downloaded; with replace, it is installed again and swapped in by place.
    if (!options_.replace && isModelInstalled(store_, model_.name)) {
      result_.alreadyInstalled = true;
      result_.files = manifestFiles(readJson(result_.directory / kManifest));
      report(InstallStage::done, 1);
      return result_;
    }

    std::vector<Source> sources = plan(partials);
    checkFreeSpace(sources);
    download(sources);
    const fs::path staging = makeStaging();
    // Any error after staging exists removes it and rethrows, so the Failed still reaches
    // ModelInstallation::run.
    try {
      const fs::path root = assemble(sources, staging);
      writeManifest(root, sources);
      prove(root);
      place(root);
    } catch (...) {
      fs::remove_all(staging, ec);
      throw;
    }
    fs::remove_all(staging, ec);
    // Digests are recorded only once the model is in place, so a failed install never becomes the
    // reference for a later one.
    recordDigests(sources);
    fs::remove_all(partials, ec);
    report(InstallStage::done, 1);
    return result_;
  }

 private:
  // Tells the caller of a new stage, of each step of a fifth of a percent, and (while the size
  // is unknown) of each quarter megabyte.
  void report(InstallStage stage, double fraction) {
    // The fraction is stored on every call, so a reader of fraction_ sees finer steps than the
    // callback receives.
    fraction_.store(fraction);
    // After 0.450 was passed on, a call with 0.451 is held back and one with 0.452 passes. While
    // the total size is unknown, every 262144 new bytes pass instead.
    const bool changed = stage != last_.stage || fraction - last_.fraction >= 0.002 ||
                         fraction == 1 || (expected_ == 0 && bytes_ >= last_.bytes + (256u << 10));
    last_.stage = stage;
    if (!changed) return;
    last_.fraction = fraction;
    last_.bytes = bytes_;
    last_.expected = expected_;
    if (progress_) progress_(last_);
  }

  // Between steps a stop becomes a cancelled failure; downloads, unpacking and the lock wait get
  // stop_ and watch it themselves.
  void checkStop() const {
    if (stop_.stop_requested()) fail(Code::cancelled, "installing " + model_.name + " was cancelled");
  }

  // An archive, when the catalog has one, is the only source, and the catalog's file list then
  // serves for keeping, per-file digests and roles. Otherwise each catalog file is its own source,
  // kept under its catalog name.
  std::vector<Source> plan(const fs::path& partials) const {
    std::vector<Source> out;
    if (model_.archive) {
      Source s;
      s.url = model_.archive->url;
      s.partial = partials / lastPart(s.url);
      s.maxBytes = model_.archive->size;
      s.sha256 = model_.archive->sha256;
      out.push_back(std::move(s));
      return out;
    }
    for (const CatalogFile& f : model_.files) {
      Source s;
      s.url = f.url;
      s.partial = partials / f.name;
      s.maxBytes = f.size;
      s.sha256 = f.sha256;
      s.file = &f;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Refuses an installation the disk cannot hold, before anything is downloaded.
  void checkFreeSpace(const std::vector<Source>& sources) {
    // When free space cannot be read, no check is made and free_ stays UINT64_MAX, so
    // unknownSizeCap then allows nearly any size.
    const auto free = freeBytes(store_);
    if (!free) return;
    free_ = *free;
    uint64_t need = options_.spareBytes;
    bool known = true;
    for (const Source& s : sources) {
      if (s.maxBytes == 0) known = false;
      const uint64_t have = sizeOr0(s.partial);
      // Bytes already in a partial are not needed again: a 100 MB file with 40 MB already there
      // adds 60 MB.
      need += s.maxBytes > have ? s.maxBytes - have : 0;
    }
    // An archive is unpacked beside itself; single files are linked, not copied.
    if (model_.archive) {
      const uint64_t unpacked = model_.installedSize();
      if (unpacked == 0) known = false;
      need += unpacked;
    }
    // Any unknown size makes the total a guess, and a guess never refuses; the downloads are still
    // capped in fetch.
    if (known && need > free_) {
      fail(Code::noSpace, "installing " + model_.name + " needs " + megabytes(need) +
                              " of free space, and " + store_.string() + " has " +
                              megabytes(free_));
    }
  }

  // Bytes a download of unknown size may take: what is free, less the spare.
  uint64_t unknownSizeCap() const {
    // Returns 1 rather than 0 when the spare takes all the free space, because a cap of 0 means no
    // limit to downloadFile.
    return free_ > options_.spareBytes ? free_ - options_.spareBytes : 1;
  }

  void download(std::vector<Source>& sources) {
    // With any source of unknown size the sum is too small, so progressOf clamps at 1. With none
    // known it stays 0, and report falls back to byte steps.
    expected_ = 0;
    for (const Source& s : sources) expected_ += s.maxBytes;
    report(InstallStage::downloading, 0);
    uint64_t before = 0;
    for (Source& s : sources) {
      checkStop();
      // Tells whether this partial began empty: a mismatch on a resumed partial earns one retry
      // from nothing, and a mismatch on a fresh one fails.
      bool freshStart = sizeOr0(s.partial) == 0;
      while (true) {
        fetch(s, before);
        // Downloading fills the first 90% of the bar, and unpacking and proving share the rest.
        report(InstallStage::verifying, 0.9 * progressOf(before + sizeOr0(s.partial)));
        s.digest = digestOf(s.partial);
        if (!s.sha256.empty() && s.digest != s.sha256) {
          std::error_code ec;
          fs::remove(s.partial, ec);
          // What an earlier, interrupted download left may have been the stale part: start once
          // more from nothing.
          if (!freshStart) {
            freshStart = true;
            continue;
          }
          fail(Code::digestMismatch, "the download of " + s.url + " has the SHA-256 " + s.digest +
                                         ", not the published " + s.sha256);
        }
        break;
      }
      // Without a published digest, what arrived is compared with what an earlier install from the
      // same address recorded.
      if (s.sha256.empty()) checkRecordedDigest(s);
      // Sums the finished sources, so the next one's progress continues from them.
      before += sizeOr0(s.partial);
    }
  }

  double progressOf(uint64_t bytes) const {
    if (expected_ == 0) return 0;
    return std::min(1.0, static_cast<double>(bytes) / static_cast<double>(expected_));
  }

  void fetch(Source& s, uint64_t before) {
    DownloadOptions o = options_.download;
    // With catalog size 0, 10 GB free and a 1 GB spare, the cap is 9 GB, and going past it is
    // reported below as noSpace, not tooLarge.
    o.maxBytes = s.maxBytes != 0 ? s.maxBytes : unknownSizeCap();
    const uint64_t had = sizeOr0(s.partial);
    DownloadReport got;
    auto failure = downloadFile(
        s.url, s.partial, o, stop_,
        [&](const DownloadProgress& p) {
          bytes_ = before + p.bytes;
          report(InstallStage::downloading, 0.9 * progressOf(bytes_));
        },
        &got);
    // Counts only bytes this attempt added, resumed bytes excluded.
    if (got.bytes > had) result_.downloadedBytes += got.bytes - had;
    if (failure) {
      // Without a size in the catalog the download was capped by the free space: beyond it is
      // a full disk.
      if (failure->code == Code::tooLarge && s.maxBytes == 0) {
        failure->code = Code::noSpace;
        failure->message = "downloading " + s.url + " failed: it does not fit in the free space of " +
                           store_.string();
      }
      // A full disk is not helped by keeping what filled it.
      if (failure->code == Code::noSpace || failure->code == Code::tooLarge) {
        std::error_code ec;
        fs::remove(s.partial, ec);
      }
      throw Failed{*failure};
    }
  }

  fs::path digestRecord() const { return store_ / ".digests" / (model_.name + ".json"); }

  // No record, a non-string record or an equal digest passes. A different digest fails as
  // digestChanged unless acceptChangedDigest is set, and the download is deleted so the next try
  // fetches it anew.
  void checkRecordedDigest(const Source& s) {
    const json recorded = readJson(digestRecord());
    auto it = recorded.find(s.url);
    if (it == recorded.end() || !it->is_string() || *it == s.digest) return;
    if (options_.acceptChangedDigest) return;
    std::error_code ec;
    fs::remove(s.partial, ec);
    fail(Code::digestChanged, "the download of " + s.url + " differs from what was installed from "
                              "there before (SHA-256 " + s.digest + ", before " +
                                  it->get<std::string>() + ")");
  }

  fs::path makeStaging() {
    // mkdtemp fills in the XXXXXX and creates a uniquely named directory. It sits inside the store
    // beside the target, so the final rename stays on one filesystem.
    std::string pattern = (store_ / (".install-" + model_.name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      fail(errno == ENOSPC ? Code::noSpace : Code::io,
           "cannot make a directory in " + store_.string() + ": " + std::strerror(errno));
    }
    return pattern;
  }

  // Puts the model's files together in the staging directory; returns the model's directory.
  fs::path assemble(std::vector<Source>& sources, const fs::path& staging) {
    report(InstallStage::unpacking, 0.9);
    if (!model_.archive) {
      for (Source& s : sources) {
        const fs::path to = staging / s.file->name;
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        // The download stays where it is until the model is in place: link, or copy where links
        // cannot be made.
        fs::create_hard_link(s.partial, to, ec);
        if (ec) fs::copy_file(s.partial, to, ec);
        if (ec) fail(ec == std::errc::no_space_on_device ? Code::noSpace : Code::io,
                     "cannot put " + s.file->name + " in place: " + ec.message());
        // published is true only for files with a catalog digest, which download has already
        // checked.
        InstalledFile f{s.file->name, sizeOr0(to), s.digest, !s.sha256.empty()};
        result_.files.push_back(f);
      }
      report(InstallStage::unpacking, 0.97);
      return staging;
    }

    const Source& archive = sources.front();
    UnpackOptions o;
    o.root = model_.archive->root;
    for (const CatalogFile& f : model_.files) o.keep.push_back(f.name);
    // The catalog's installed size caps the written bytes only when files are listed; otherwise
    // the cap is the free space less the spare.
    const uint64_t installed = model_.files.empty() ? 0 : model_.installedSize();
    o.maxWrittenBytes = installed != 0 ? installed : unknownSizeCap();
    // Model weights hardly compress; eight times the archive is far beyond any real one.
    o.maxUnpackedBytes = sizeOr0(archive.partial) * 8 + (64ull << 20);
    auto failure = unpackArchive(archive.partial, staging, o, stop_, [&](const UnpackProgress& p) {
      // With an unknown archive size no progress is given; otherwise unpacking fills 0.90 to 0.97.
      if (p.archiveSize == 0) return;
      report(InstallStage::unpacking,
             0.9 + 0.07 * static_cast<double>(p.archiveBytesRead) /
                       static_cast<double>(p.archiveSize));
    });
    if (failure) {
      // An archive that is not what the catalog says will not become one by downloading it
      // again, and one that filled the disk frees it: drop it.
      if (failure->code != Code::cancelled) {
        std::error_code ec;
        fs::remove(archive.partial, ec);
      }
      failure->message = model_.name + ": " + failure->message;
      throw Failed{*failure};
    }
    fs::path root = staging;
    // With no root from the catalog, a single real top directory becomes the root: an archive
    // holding only "model-v1/" installs that directory's contents.
    if (o.root.empty()) {
      // A user's archive made as releases are has one directory holding everything.
      std::vector<fs::directory_entry> top;
      for (const auto& e : fs::directory_iterator(staging)) top.push_back(e);
      if (top.size() == 1 && top.front().is_directory() && !top.front().is_symlink())
        root = top.front().path();
    }
    // Every file, with its digest: published where the catalog gives one per file.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      // Symlinks and other non-regular entries stay in the directory but are left out of the file
      // list and manifest.
      if (!it->is_regular_file() || it->is_symlink()) continue;
      const std::string name = fs::relative(it->path(), root).string();
      const CatalogFile* listed = nullptr;
      // If a name appears twice in the catalog, its last entry is the one checked.
      for (const CatalogFile& f : model_.files)
        if (f.name == name) listed = &f;
      InstalledFile f{name, sizeOr0(it->path()), digestOf(it->path()), false};
      if (listed && !listed->sha256.empty()) {
        if (listed->sha256 != f.sha256) {
          fail(Code::digestMismatch, model_.name + ": " + name + " has the SHA-256 " + f.sha256 +
                                         ", not the published " + listed->sha256);
        }
        f.published = true;
      }
      result_.files.push_back(f);
    }
    report(InstallStage::unpacking, 0.97);
    return root;
  }

  // Records each file with its catalog role, and each source with the digest of what arrived. The
  // manifest is written into staging, so it reaches the model's directory only together with the
  // files.
  void writeManifest(const fs::path& root, const std::vector<Source>& sources) {
    json files = json::array();
    for (const InstalledFile& f : result_.files) {
      json entry = {{"name", f.name}, {"size", f.size}, {"sha256", f.sha256},
                    {"published", f.published}};
      for (const CatalogFile& c : model_.files)
        if (c.name == f.name && !c.role.empty()) entry["role"] = c.role;
      files.push_back(std::move(entry));
    }
    json from = json::array();
    for (const Source& s : sources)
      from.push_back({{"url", s.url}, {"sha256", s.digest}, {"published", !s.sha256.empty()}});
    // Milliseconds since the Unix epoch, by the system clock.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json manifest = {{"name", model_.name},
                     {"engine", model_.engine},
                     {"kind", std::string(modelKindWord(model_.kind))},
                     {"locales", model_.locales},
                     {"files", files},
                     {"sources", from},
                     {"installedAtMs", now}};
    if (!model_.modelType.empty()) manifest["modelType"] = model_.modelType;
    writeAtomically(root / kManifest, manifest.dump(2) + "\n");
  }

  // The optional check runs on the assembled staging directory. A rejected model also loses its
  // partials, so a later run downloads everything anew.
  void prove(const fs::path& root) {
    checkStop();
    if (!options_.prove) return;
    report(InstallStage::proving, 0.97);
    std::optional<std::string> why = options_.prove(root, model_, stop_);
    // Checked again, since the proof may have returned because of the stop.
    checkStop();
    if (why) {
      std::error_code ec;
      fs::remove_all(store_ / ".partial" / model_.name, ec);
      fail(Code::proofFailed, model_.name + " is not a working model: " + *why);
    }
    report(InstallStage::proving, 0.99);
  }

  // Renames the model into place; one that is there already (being replaced) is swapped out in
  // the same step and removed afterwards.
  void place(const fs::path& root) {
    checkStop();
    const fs::path target = result_.directory;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      // RENAME_EXCHANGE swaps the two directories in one step, so a reader sees the old model or
      // the new one, never neither.
      if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        fail(Code::io, "cannot put " + model_.name + " in place: " + std::strerror(errno));
      }
      fs::remove_all(root, ec);  // now the replaced model
    } else if (::rename(root.c_str(), target.c_str()) != 0) {
      fail(Code::io, "cannot put " + model_.name + " in place: " + std::strerror(errno));
    }
    // Syncing the store makes the rename durable.
    syncDirectory(store_);
  }

  // Remembers what came from addresses that publish no digest.
  void recordDigests(const std::vector<Source>& sources) {
    // Only sources without a published digest are recorded, and the file is rewritten only when an
    // entry is new or has changed.
    json recorded = readJson(digestRecord());
    bool changed = false;
    for (const Source& s : sources) {
      if (!s.sha256.empty() || recorded.value(s.url, std::string()) == s.digest) continue;
      recorded[s.url] = s.digest;
      changed = true;
    }
    if (changed) writeAtomically(digestRecord(), recorded.dump(2) + "\n");
  }

  // Reads leniently: missing fields take defaults, non-object entries are skipped, and a manifest
  // without a files array gives an empty list.
  static std::vector<InstalledFile> manifestFiles(const json& manifest) {
    std::vector<InstalledFile> out;
    auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return out;
    for (const json& f : *files) {
      if (!f.is_object()) continue;
      out.push_back({f.value("name", ""), f.value("size", uint64_t{0}), f.value("sha256", ""),
                     f.value("published", false)});
    }
    return out;
  }

  const CatalogModel& model_;
  const fs::path store_;
  const ModelInstallOptions& options_;
  std::stop_token stop_;
  const ModelInstallProgressFn& progress_;
  std::atomic<double>& fraction_;
  // The starting fraction of -1 makes the first report always reach the callback.
  ModelInstallProgress last_{InstallStage::waiting, -1, 0, 0};
  uint64_t bytes_ = 0;
  uint64_t expected_ = 0;
  // Stays UINT64_MAX when the free space cannot be read.
  uint64_t free_ = UINT64_MAX;
  ModelInstallResult result_;
};

}  // namespace

ModelInstallation::ModelInstallation(CatalogModel model, fs::path storeDirectory,
                                     ModelInstallOptions options)
    : model_(std::move(model)), store_(std::move(storeDirectory)), options_(std::move(options)) {}

// Failed carries the planned failures. Any other std::exception, such as a filesystem_error from a
// directory iterator, becomes an io failure naming the model.
std::variant<ModelInstallResult, InstallFailure> ModelInstallation::run(
    std::stop_token stop, const ModelInstallProgressFn& progress) {
  try {
    return Installer(model_, store_, options_, std::move(stop), progress, fraction_).run();
  } catch (const Failed& f) {
    return f.failure;
  } catch (const std::exception& e) {
    return InstallFailure{Code::io, "installing " + model_.name + " failed: " + e.what()};
  }
}

fs::path installedModelDirectory(const fs::path& storeDirectory, const std::string& name) {
  return storeDirectory / name;
}

// A directory without its manifest, such as one from an interrupted copy, does not count as
// installed.
bool isModelInstalled(const fs::path& storeDirectory, const std::string& name) {
  std::error_code ec;
  return fs::is_regular_file(installedModelDirectory(storeDirectory, name) / kManifest, ec);
}

// Takes the same lock as an install, so a removal never overlaps an install of that model; a model
// that is not there counts as removed.
std::optional<InstallFailure> removeInstalledModel(const fs::path& storeDirectory,
                                                   const std::string& name, std::stop_token stop) {
  std::error_code ec;
  fs::create_directories(storeDirectory / ".locks", ec);
  InstallFailure why;
  auto lock = InstallLock::acquire(storeDirectory / ".locks" / (name + ".lock"), stop, &why);
  if (!lock) return why;
  const fs::path target = installedModelDirectory(storeDirectory, name);
  if (!fs::exists(fs::symlink_status(target, ec))) return std::nullopt;
  // Out of the way in one step, so no reader sees a model half removed.
  std::string pattern = (storeDirectory / (".remove-" + name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) {
    return InstallFailure{Code::io, "cannot remove " + name + ": " + std::strerror(errno)};
  }
  // The model is renamed into a fresh directory inside the store, which is then deleted whole. If
  // the delete fails, the model is left under the .remove- name and no longer counts as installed.
  const fs::path aside = fs::path(pattern) / name;
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return InstallFailure{Code::io, "cannot remove " + name + ": " + std::strerror(errno)};
  }
  fs::remove_all(pattern, ec);
  if (ec) return InstallFailure{Code::io, "cannot remove " + name + ": " + ec.message()};
  return std::nullopt;
}

}  // namespace quorvel::models

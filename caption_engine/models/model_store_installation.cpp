/*
 * Installs a catalog entry's model by copying its source tree into a fresh
 * .install-<locale>-XXXXXX directory, checking the copy, writing model.json and renaming the
 * directory to <locale>. copyTree lists the source first and sets total_, then copies each file
 * through copyFile, which adds to copied_. It then checks that the model is complete and, for a
 * neural model, runs the caller's check. fractionCompleted reads total_, copied_ and done_ from
 * any thread. Every failure throws ModelStoreError and removes the temporary directory, so no
 * partial copy ever sits under the locale's name.
 */
#include "caption_engine/models/model_store_installation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::models {

namespace fs = std::filesystem;

namespace {

std::string describe(const std::error_code& ec) { return ec.message(); }

// Every read failure becomes a ModelStoreError naming the path, so one unreadable entry stops the
// whole installation.
[[noreturn]] void failRead(const fs::path& p, const std::string& why) {
  throw ModelStoreError("cannot read " + p.string() + ": " + why);
}

// The regular files of a source tree (symbolic links followed) with their sizes, relative paths.
struct SourceFile {
  fs::path relative;
  uint64_t size;
};

// Fills directories with every subdirectory and returns every regular file, both relative to
// source. A missing or non-directory source, an iteration error, or an entry that is neither kind
// (a socket, a device) throws before anything is copied.
std::vector<SourceFile> listSource(const fs::path& source, std::vector<fs::path>& directories) {
  std::error_code ec;
  if (!fs::exists(source, ec)) failRead(source, std::strerror(ENOENT));
  if (!fs::is_directory(source, ec)) failRead(source, ec ? describe(ec) : "not a directory");
  std::vector<SourceFile> files;
  // Links to directories are descended into, and status follows links to files, so linked content
  // is copied as ordinary files.
  fs::recursive_directory_iterator it(source, fs::directory_options::follow_directory_symlink, ec);
  if (ec) failRead(source, describe(ec));
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) failRead(source, describe(ec));
    const fs::path rel = it->path().lexically_relative(source);
    fs::file_status st = fs::status(it->path(), ec);  // follows links
    if (ec) failRead(it->path(), describe(ec));
    if (fs::is_directory(st)) {
      directories.push_back(rel);
    } else if (fs::is_regular_file(st)) {
      uint64_t size = fs::file_size(it->path(), ec);
      if (ec) failRead(it->path(), describe(ec));
      files.push_back({rel, size});
    } else {
      failRead(it->path(), "not a regular file");
    }
  }
  // An error from the last increment may end the loop, so ec is checked once more here.
  if (ec) failRead(source, describe(ec));
  return files;
}

}  // namespace

ModelStoreInstallation::ModelStoreInstallation(ModelCatalogEntry entry, fs::path storeDirectory,
                                               NeuralModelCheck checkNeural)
    : entry_(std::move(entry)),
      store_(std::move(storeDirectory)),
      checkNeural_(std::move(checkNeural)) {}

// Reports 1 once done_ is set, 0 before the source has been listed, and otherwise copied over
// total capped at 1: 50 MiB of 200 MiB gives 0.25.
double ModelStoreInstallation::fractionCompleted() const {
  if (done_.load()) return 1.0;
  uint64_t total = total_.load();
  if (total == 0) return 0.0;
  double f = static_cast<double>(copied_.load()) / static_cast<double>(total);
  return f > 1.0 ? 1.0 : f;
}

void ModelStoreInstallation::copyFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) failRead(from, std::strerror(errno));
  // O_EXCL makes the copy fail instead of writing into an existing file.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw ModelStoreError("cannot write " + to.string() + ": " + std::strerror(err));
  }
  // Copies in 1 MiB chunks. A failure is recorded and both loops are left, so both descriptors are
  // closed before the throw.
  std::vector<char> buffer(1 << 20);
  std::string failure;
  while (failure.empty()) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "cannot read " + from.string() + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that returns zero sets no errno, so it is reported as no space left.
        failure = "cannot write " + to.string() + ": " + std::strerror(w < 0 ? errno : ENOSPC);
        break;
      }
      done += static_cast<size_t>(w);
    }
    // Progress counts the bytes actually written, including a partial chunk before a failure.
    copied_.fetch_add(done);
  }
  ::close(in);
  // A close error on the output is reported only when nothing failed earlier; the half-written
  // file is removed with the temporary directory.
  if (::close(out) != 0 && failure.empty())
    failure = "cannot write " + to.string() + ": " + std::strerror(errno);
  if (!failure.empty()) throw ModelStoreError(failure);
}

// total_ is set before any copying, so fractionCompleted has its denominator from the first byte.
void ModelStoreInstallation::copyTree(const fs::path& target) {
  std::vector<fs::path> directories;
  std::vector<SourceFile> files = listSource(entry_.source, directories);
  uint64_t total = 0;
  for (auto& f : files) total += f.size;
  total_.store(total);
  std::error_code ec;
  for (auto& d : directories) {
    fs::create_directories(target / d, ec);
    if (ec) throw ModelStoreError("cannot write " + (target / d).string() + ": " + describe(ec));
  }
  for (auto& f : files) copyFile(entry_.source / f.relative, target / f.relative);
  // A neural copy must have tokens.txt and an .onnx file before the caller's check is run on it.
  if (entry_.neural() && !entry_.completeIn(target)) {
    throw ModelStoreError("the model source " + entry_.source.string() +
                             " is no neural model directory: it lacks tokens.txt or .onnx files");
  }
  // A neural model counts as installed only once its copy has been tried and found usable.
  if (entry_.neural() && checkNeural_) {
    if (auto problem = checkNeural_(target)) {
      throw ModelStoreError("the neural model in " + entry_.source.string() +
                               " cannot be used: " + *problem);
    }
  }
  // For pocketsphinx this confirms the three named parts exist in the copy; a neural model already
  // passed the same test above.
  if (!entry_.completeIn(target)) {
    throw ModelStoreError("the model source " + entry_.source.string() + " lacks " +
                             entry_.acousticModel + ", " + entry_.languageModel + " or " +
                             entry_.dictionary);
  }
}

void ModelStoreInstallation::downloadAndInstall() {
  std::error_code ec;
  fs::create_directories(store_, ec);
  if (ec) throw ModelStoreError("cannot write " + store_.string() + ": " + describe(ec));
  // mkdtemp makes a unique directory beside the target, on the same file system, so the final
  // rename moves it in one step.
  std::string tmp = (store_ / (".install-" + entry_.locale + "-XXXXXX")).string();
  if (!::mkdtemp(tmp.data())) {
    throw ModelStoreError("cannot write " + store_.string() + ": " + std::strerror(errno));
  }
  const fs::path temp(tmp);
  try {
    copyTree(temp);
    nlohmann::json manifest =
        entry_.neural()
            ? nlohmann::json{{"locale", entry_.locale},
                             {"engine", std::string(modelEngineWord(entry_.engine))}}
            : nlohmann::json{{"locale", entry_.locale},
                             {"acousticModel", entry_.acousticModel},
                             {"languageModel", entry_.languageModel},
                             {"dictionary", entry_.dictionary}};
    writeFileAtomically(temp / "model.json", manifest.dump(2) + "\n");
    const fs::path target = store_ / entry_.locale;
    // rename fails with ENOTEMPTY or EEXIST when a non-empty directory already holds the locale's
    // name.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      int err = errno;
      // Another installation of the same locale may have finished first: its model serves.
      bool installedMeanwhile = fs::exists(target / "model.json", ec) && entry_.completeIn(target);
      if (!installedMeanwhile) {
        // A directory without a manifest is no model (left by hand or by an older copy), and one
        // of the other engine is replaced by the catalog's choice: replace it.
        const bool otherEngine = manifestEngine(target) != entry_.engine;
        // Example: a target with no model.json, or a sherpa model where this entry is
        // pocketsphinx, is removed and the rename retried once. A same-engine model with a
        // manifest but missing files is left in place, and the installation fails.
        if ((err == ENOTEMPTY || err == EEXIST) &&
            (!fs::exists(target / "model.json", ec) || otherEngine)) {
          fs::remove_all(target, ec);
          if (::rename(temp.c_str(), target.c_str()) == 0) {
            done_.store(true);
            return;
          }
          err = errno;
        }
        throw ModelStoreError("cannot write " + target.string() + ": " + std::strerror(err));
      }
      // The model found in place stands as this installation's result, and the copy is discarded.
      fs::remove_all(temp, ec);
    }
  } catch (...) {
    // On any exception the temporary tree is removed before the exception is rethrown.
    fs::remove_all(temp, ec);
    throw;
  }
  done_.store(true);
}

}  // namespace quorvel::models

// Installs one catalog model into a model store: download, verify, unpack, prove, then rename
// into place, so a model is either wholly installed or not at all.
//
// Store layout (below the directory the caller names):
//   <name>/                  an installed model: its files, and install.json (written last)
//                            naming each file with its size, SHA-256 and whether that digest
//                            was published or recorded here
//   .install-<name>-XXXXXX/  a model being put together (removed when the installation ends)
//   .partial/<name>/         downloads of a model not yet installed, kept after a failure or a
//                            stop so that the next installation resumes them with byte ranges
//   .locks/<name>.lock       held while the model is installed or removed (install_lock.h)
//   .digests/<name>.json     the digests of what was installed from addresses that publish
//                            none: a later download that differs is refused as changed
//
// The steps: wait for the model's lock; if another process installed it meanwhile, done. Check
// the free space against what the catalog says the model needs. Download each source (resuming
// a partial one) capped at its catalog size; check its SHA-256 against the published one, or
// against the one recorded from an earlier installation. Unpack the archive's members the catalog
// names (every member for a user's archive) into a new directory beside the target, or link the
// downloaded files into it; write install.json; hand the directory to the caller's proof; rename
// it into place. Progress is a fraction: downloads to 0.9, unpacking to 0.97, the proof to 0.99,
// and 1 once the model is in place.
//
// Threads: run() works on the caller's thread and calls `progress` and the proof there, with no
// lock of ours held; fractionCompleted() may be read from any thread meanwhile. A stop requested
// from any thread ends the installation promptly (downloads are woken at once), leaving no
// half-installed model.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "caption_engine/models/install_failure.h"
#include "caption_engine/models/model_catalog.h"
#include "caption_engine/models/model_download.h"

namespace quorvel::models {

// Proves that the files in `directory` are a working model of `model`'s kind: nothing when they
// are, otherwise why not. The runtime binds it to its check of models in a child process.
using ModelProof = std::function<std::optional<std::string>(
    const std::filesystem::path& directory, const CatalogModel& model, std::stop_token stop)>;

struct ModelInstallOptions {
  DownloadOptions download;
  ModelProof prove;  // none: the files are taken as they are
  // Install again even when the model is in place (the new one replaces it once proven).
  bool replace = false;
  // Take bytes that differ from those installed from the same address before.
  bool acceptChangedDigest = false;
  // Free space to leave beyond what the model needs.
  uint64_t spareBytes = 16ull << 20;
};

// `waiting` is told only when another process holds the model's lock.
enum class InstallStage { waiting, downloading, verifying, unpacking, proving, done };

struct ModelInstallProgress {
  InstallStage stage = InstallStage::waiting;
  double fraction = 0;     // 0 to 1
  uint64_t bytes = 0;      // downloaded so far, resumed bytes included
  uint64_t expected = 0;   // to download in all, as far as known
};

struct InstalledFile {
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  bool published = false;  // the digest was the publisher's; otherwise recorded here
};

struct ModelInstallResult {
  std::filesystem::path directory;
  bool alreadyInstalled = false;  // found in place (installed before, or by another process)
  bool waitedForAnotherInstaller = false;
  std::vector<InstalledFile> files;
  uint64_t downloadedBytes = 0;  // by this installation, resumed bytes not counted
};

using ModelInstallProgressFn = std::function<void(const ModelInstallProgress&)>;

class ModelInstallation {
 public:
  ModelInstallation(CatalogModel model, std::filesystem::path storeDirectory,
                    ModelInstallOptions options = {});

  std::variant<ModelInstallResult, InstallFailure> run(std::stop_token stop = {},
                                                       const ModelInstallProgressFn& progress = {});
  double fractionCompleted() const { return fraction_.load(); }

 private:
  CatalogModel model_;
  std::filesystem::path store_;
  ModelInstallOptions options_;
  std::atomic<double> fraction_{0};
};

// The directory a model of this name is installed in (whether or not it is there).
std::filesystem::path installedModelDirectory(const std::filesystem::path& storeDirectory,
                                              const std::string& name);
// Whether a model of this name is installed: its directory holds install.json.
bool isModelInstalled(const std::filesystem::path& storeDirectory, const std::string& name);
// Removes an installed model (under its lock), keeping the digests recorded for it. Nothing when
// it was removed or was not there.
std::optional<InstallFailure> removeInstalledModel(const std::filesystem::path& storeDirectory,
                                                   const std::string& name,
                                                   std::stop_token stop = {});

}  // namespace quorvel::models

// An installation of a locale's model that runs on the caller's thread and reports how far it is.
//
// Threads: downloadAndInstall() on one thread; fractionCompleted() and cancel() from any thread
// meanwhile.
#pragma once

namespace quorvel::models {

class AssetInstallationRequest {
 public:
  virtual ~AssetInstallationRequest() = default;
  // 0 to 1; may be read from any thread while the installation runs.
  virtual double fractionCompleted() const = 0;
  // Installs the model; blocks until done. Throws.
  virtual void downloadAndInstall() = 0;
  // Asks downloadAndInstall() to end promptly (it then throws, leaving nothing half installed);
  // any thread. An installation that cannot be cut short (a local copy) ignores it.
  virtual void cancel() {}
};

}  // namespace quorvel::models

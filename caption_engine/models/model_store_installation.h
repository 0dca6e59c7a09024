// Installs a locale's model into the model store: copies its catalog source directory into a
// temporary directory inside the store, checks a neural model's copied files when given a check,
// writes the manifest, and renames the directory into place, so a model is either wholly
// installed or not at all. Progress is the share of bytes copied.
//
// Threads: downloadAndInstall() runs on the caller's thread; fractionCompleted() may be read from
// any thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "caption_engine/models/asset_installation.h"
#include "caption_engine/models/model_store.h"

namespace quorvel::models {

// Why a neural model in a directory may not be used, or nothing when it may.
using NeuralModelCheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;

class ModelStoreInstallation : public AssetInstallationRequest {
 public:
  ModelStoreInstallation(ModelCatalogEntry entry, std::filesystem::path storeDirectory,
                         NeuralModelCheck checkNeural = {});

  double fractionCompleted() const override;
  // Throws ModelStoreError naming what could not be read or written; nothing is left behind.
  void downloadAndInstall() override;

  uint64_t bytesCopied() const { return copied_.load(); }
  uint64_t bytesTotal() const { return total_.load(); }

 private:
  void copyTree(const std::filesystem::path& target);
  void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

  ModelCatalogEntry entry_;
  std::filesystem::path store_;
  NeuralModelCheck checkNeural_;
  std::atomic<uint64_t> copied_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> done_{false};
};

}  // namespace quorvel::models

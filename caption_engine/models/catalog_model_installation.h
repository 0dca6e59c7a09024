// A locale's models from the offered catalog, installed as one request: its default speech model,
// then its punctuation model where the catalog has one, each downloaded, verified, unpacked and
// proven into the model store's downloaded/ directory (model_installation.h). Progress is the
// share of the bytes to download, both models together.
//
// Threads: downloadAndInstall() runs on the caller's thread; fractionCompleted() and cancel() may
// be called from any thread meanwhile.
#pragma once

#include <atomic>
#include <filesystem>
#include <stop_token>
#include <vector>

#include "caption_engine/models/asset_installation.h"
#include "caption_engine/models/model_catalog.h"
#include "caption_engine/models/model_installation.h"

namespace quorvel::models {

class CatalogModelInstallation : public AssetInstallationRequest {
 public:
  CatalogModelInstallation(std::vector<CatalogModel> models,
                           std::filesystem::path downloadedDirectory, ModelProof prove);

  double fractionCompleted() const override { return fraction_.load(); }
  // Throws ModelStoreError with the first failure's message; what was installed before it stays.
  void downloadAndInstall() override;
  // Ends the installation in progress promptly (it then throws as cancelled).
  void cancel() override { stop_.request_stop(); }

 private:
  std::vector<CatalogModel> models_;
  std::filesystem::path directory_;
  ModelProof prove_;
  std::stop_source stop_;
  std::atomic<double> fraction_{0};
};

}  // namespace quorvel::models

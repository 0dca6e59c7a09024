/*
 * Installs each catalog model in turn with ModelInstallation, mapping each run's own fraction into
 * its share of one overall fraction that fractionCompleted reads. One stop source serves every
 * run, so cancel ends whichever model is installing. The first failure throws and the remaining
 * models are not attempted.
 */
#include "caption_engine/models/catalog_model_installation.h"

#include <algorithm>

#include "caption_engine/models/model_store.h"

namespace quorvel::models {

CatalogModelInstallation::CatalogModelInstallation(std::vector<CatalogModel> models,
                                                   std::filesystem::path downloadedDirectory,
                                                   ModelProof prove)
    : models_(std::move(models)),
      directory_(std::move(downloadedDirectory)),
      prove_(std::move(prove)) {}

void CatalogModelInstallation::downloadAndInstall() {
  // Each model's share of the whole is its share of the bytes (equal shares where a size is
  // unknown).
  uint64_t total = 0;
  for (const CatalogModel& m : models_) total += m.downloadSize();
  double before = 0;
  for (const CatalogModel& m : models_) {
    // With download sizes 300 and 100 the shares are 0.75 and 0.25, so halfway through the second
    // model the fraction is 0.75 + 0.25 × 0.5 = 0.875.
    const double share = total > 0
                             ? static_cast<double>(m.downloadSize()) / static_cast<double>(total)
                             : 1.0 / static_cast<double>(models_.size());
    ModelInstallOptions options;
    options.prove = prove_;
    ModelInstallation installation(m, directory_, options);
    auto outcome = installation.run(stop_.get_token(), [&](const ModelInstallProgress& p) {
      fraction_.store(std::min(before + share * p.fraction, 1.0));
    });
    if (auto* failure = std::get_if<InstallFailure>(&outcome)) {
      throw ModelStoreError(m.name + ": " + failure->message);
    }
    before += share;
    fraction_.store(std::min(before, 1.0));
  }
  fraction_.store(1.0);
}

}  // namespace quorvel::models

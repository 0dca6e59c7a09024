/*
 * Answers the host's model requests from the shipped catalog and the user's downloaded-models
 * directory. Both are looked up afresh on every call, and no state is kept between calls. list
 * pairs each catalog entry with whether that directory holds it. install looks the name up,
 * requires a neural recognizer for non-punctuation models, and runs a ModelInstallation that
 * proves speech models and relays progress. remove deletes from the same directory, and failures
 * from these layers are rethrown as CaptionEngineError.
 */
#include "caption_engine/api/caption_models.h"

#include <memory>
#include <optional>

#include "caption_engine/models/model_installation.h"
#include "caption_engine/models/model_store.h"
#include "caption_engine/runtime/caption_engine_core.h"

namespace quorvel {

namespace {

// When shipped fails, an empty problem is taken to mean no catalog exists, and a non-empty one
// means it exists but could not be read. The error code is unsupported in both cases.
models::ModelCatalog offeredCatalog() {
  std::string problem;
  if (auto catalog = models::ModelCatalog::shipped(&problem)) return std::move(*catalog);
  throw CaptionEngineError(CaptionEngineErrorCode::unsupported,
                           problem.empty() ? "no catalog of models is installed with this program"
                                           : "the catalog of models cannot be read: " + problem,
                           false);
}

// list, install and remove all derive the directory this same way, so they agree on what counts as
// installed.
std::filesystem::path downloadedModels() {
  return models::ModelStore(models::ModelStore::defaultDirectory(),
                            models::kSystemEnUsModelDirectory)
      .downloadedModelsDirectory();
}

}  // namespace

std::vector<CaptionModelInfo> CaptionModels::list() {
  const models::ModelCatalog catalog = offeredCatalog();
  const std::filesystem::path store = downloadedModels();
  std::vector<CaptionModelInfo> out;
  for (const models::CatalogModel& m : catalog.models()) {
    CaptionModelInfo info;
    info.name = m.name;
    info.languages = m.languages;
    info.locales = m.locales;
    info.defaultFor = m.defaultFor;
    info.kind = std::string(models::modelKindWord(m.kind));
    info.license = m.license;
    info.description = m.description;
    info.downloadBytes = m.downloadSize();
    // Installed state is checked against the store once per catalog entry.
    info.installed = models::isModelInstalled(store, m.name);
    out.push_back(std::move(info));
  }
  return out;
}

void CaptionModels::install(const std::string& name,
                            const std::function<void(const CaptionModelProgress&)>& progress,
                            std::stop_token stop) {
  const models::ModelCatalog catalog = offeredCatalog();
  const models::CatalogModel* model = catalog.find(name);
  if (!model) {
    throw CaptionEngineError(CaptionEngineErrorCode::unsupported,
                             "no model named " + name + " is offered", false);
  }
  const models::NeuralModelCheck check = defaultNeuralModelCheck();
  // Punctuation models need no recognizer, so a build without the neural check can still install
  // them. A speech model is rejected before anything is downloaded.
  if (model->kind != models::ModelKind::punctuation && !check) {
    throw CaptionEngineError(CaptionEngineErrorCode::unsupported,
                             "this build has no neural recognizer to run " + name, false);
  }
  models::ModelInstallOptions options;
  // prove skips punctuation models by returning nullopt. For speech models it returns whatever the
  // check answers for the installed directory.
  options.prove = [check](const std::filesystem::path& dir, const models::CatalogModel& m,
                          std::stop_token) -> std::optional<std::string> {
    if (m.kind == models::ModelKind::punctuation) return std::nullopt;
    return check(dir);
  };
  models::ModelInstallation installation(*model, downloadedModels(), options);
  // The progress lambda runs on this thread during run(). An empty progress callback simply skips
  // reporting.
  auto outcome = installation.run(stop, [&](const models::ModelInstallProgress& p) {
    if (progress) progress(CaptionModelProgress{p.fraction, p.bytes, p.expected});
  });
  // Only the InstallFailure alternative of outcome throws, marked retriable; any other outcome
  // returns normally.
  if (auto* failure = std::get_if<models::InstallFailure>(&outcome)) {
    throw CaptionEngineError(CaptionEngineErrorCode::modelMissing,
                             "installing " + name + " failed: " + failure->message, true);
  }
}

bool CaptionModels::remove(const std::string& name) {
  const std::filesystem::path store = downloadedModels();
  // was is read before removal, so removing a model that is not installed answers false, unless
  // removeInstalledModel reports a failure.
  const bool was = models::isModelInstalled(store, name);
  if (auto failure = models::removeInstalledModel(store, name)) {
    throw CaptionEngineError(CaptionEngineErrorCode::unsupported,
                             "removing " + name + " failed: " + failure->message, false);
  }
  return was;
}

}  // namespace quorvel

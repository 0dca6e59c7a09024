/*
 * Implements the speech service on a model store that is rebuilt from the options at every call,
 * so each query sees the store's directory and installed models as they are now. makeAnalyzer
 * chooses the engine for a transcriber's locale: the neural engine where the locale's neural model
 * is installed and the hooks say it runs, otherwise a SphinxAnalyzer drawing its decoder from the
 * shared pool. Either analyzer is then wrapped by punctuated(), which shares one loaded punctuator
 * per model directory through weak references. The nested Inventory forwards reservations to the
 * store and builds an installation request for whatever a locale is missing.
 */
#include "caption_engine/runtime/sphinx/sphinx_speech_service.h"

#include "caption_engine/models/catalog_model_installation.h"
#include "caption_engine/models/locale_tag.h"
#include "caption_engine/runtime/punctuating_analyzer.h"
#include "caption_engine/runtime/sphinx/sphinx_analyzer.h"
#include "caption_engine/runtime/sphinx/sphinx_transcriber.h"

namespace quorvel::speech {

using models::canonicalLocaleTag;
using models::ModelStore;


// The pool is held by shared_ptr and handed to every SphinxAnalyzer, so a decoder given back can
// outlive the analyzer that used it; inventory_ only keeps a reference to this service.
SphinxSpeechService::SphinxSpeechService(SphinxServiceOptions options)
    : options_(std::move(options)),
      inventory_(*this),
      decoders_(std::make_shared<SphinxDecoderPool>(options_.keepDecoderFor)) {}

// The offered catalog is passed only when the neural engine's hooks exist and report it available;
// otherwise the store is made with no catalog.
ModelStore SphinxSpeechService::store() const {
  // Downloadable models are only offered where they can run.
  const bool neural = options_.sherpa && options_.sherpa->available && options_.sherpa->available();
  return ModelStore(
      options_.storeDirectory ? *options_.storeDirectory : ModelStore::defaultDirectory(),
      options_.systemEnUsDirectory, neural ? options_.offered : nullptr);
}

// Returns the supported list's own string, not the argument: a tag equivalent under
// canonicalLocaleTag maps to the listed form, and a tag that cannot be canonicalised is never
// supported.
std::optional<std::string> SphinxSpeechService::supportedLocale(const std::string& equivalentTo) {
  auto canonical = canonicalLocaleTag(equivalentTo);
  if (!canonical) return std::nullopt;
  for (const std::string& l : supportedLocales()) {
    if (l == *canonical) return l;
  }
  return std::nullopt;
}

std::vector<std::string> SphinxSpeechService::supportedLocales() {
  return store().supportedLocales();
}

std::vector<std::string> SphinxSpeechService::installedLocales() {
  return store().installedLocales();
}

std::shared_ptr<SpeechTranscriber> SphinxSpeechService::makeTranscriber(
    const std::string& locale, const TranscriberOptions& options) {
  // A locale that cannot be canonicalised is kept as given, so the transcriber is still made; the
  // failure shows later, when makeAnalyzer finds no model under that name.
  auto canonical = canonicalLocaleTag(locale);
  return std::make_shared<SphinxTranscriber>(canonical ? *canonical : locale, options);
}

AssetInventory& SphinxSpeechService::assetInventory() { return inventory_; }

std::shared_ptr<SpeechAnalyzer> SphinxSpeechService::makeAnalyzer(
    std::shared_ptr<SpeechTranscriber> transcriber) {
  auto sphinx = std::dynamic_pointer_cast<SphinxTranscriber>(transcriber);
  if (!sphinx) throw SpeechServiceError("the transcriber does not belong to this speech service");
  ModelStore s = store();
  auto model = s.installedModel(sphinx->locale());
  if (auto neural = s.installedSherpaModel(sphinx->locale())) {
    // Three outcomes: neural model and usable engine give the neural analyzer; an unusable engine
    // with a pocketsphinx model of the locale falls through to pocketsphinx; an unusable engine
    // with only a neural model throws.
    const bool usable = options_.sherpa && options_.sherpa->available();
    // Without the neural engine a pocketsphinx model of the locale still serves.
    if (usable || !model) {
      if (!usable) {
        throw SpeechServiceError("the speech model for " + sphinx->locale() +
                                 " is a neural model, and the neural recognizer's library "
                                 "(libsherpa-onnx-c-api.so) is not installed");
      }
      // claim() comes after the checks that can throw, so a transcriber refused for a missing
      // engine can still get an analyzer later.
      if (!sphinx->claim()) throw SpeechServiceError("the transcriber already has an analyzer");
      return punctuated(s, sphinx->locale(),
                        options_.sherpa->makeAnalyzer(*neural, sphinx->locale(), sphinx->options()));
    }
  }
  if (!model)
    throw SpeechModelMissingError("the speech model for " + sphinx->locale() + " is not installed");
  if (!sphinx->claim()) throw SpeechServiceError("the transcriber already has an analyzer");
  // The locale is copied first because sphinx is moved into the SphinxAnalyzer in the same call,
  // and the order in which arguments are evaluated is not fixed.
  const std::string locale = sphinx->locale();
  return punctuated(s, locale, std::make_shared<SphinxAnalyzer>(std::move(sphinx), *model, decoders_));
}

std::shared_ptr<SpeechAnalyzer> SphinxSpeechService::punctuated(
    const ModelStore& store, const std::string& locale, std::shared_ptr<SpeechAnalyzer> analyzer) {
  const auto directory = store.downloadedPunctuationModel(locale);
  if (!directory || !options_.sherpa || !options_.sherpa->makePunctuator) return analyzer;
  std::shared_ptr<TextPunctuator> punctuator;
  {
    // Sessions on one locale share its loaded model (a call's two sides, a restart).
    CaptionMutexLock lock(punctuatorsMutex_);
    // The map holds weak references, so a punctuator is freed once its last analyzer drops it, and
    // the next session loads it again.
    punctuator = punctuators_[*directory].lock();
  }
  if (!punctuator) {
    std::string error;
    // The lock is not held during the load, so other sessions can look up punctuators meanwhile.
    punctuator = options_.sherpa->makePunctuator(*directory, &error);
    // A punctuation model that cannot be loaded leaves the captions unpunctuated, not absent.
    if (!punctuator) return analyzer;
    CaptionMutexLock lock(punctuatorsMutex_);
    punctuators_[*directory] = punctuator;
  }
  return std::make_shared<PunctuatingAnalyzer>(std::move(analyzer), std::move(punctuator));
}

std::vector<std::string> SphinxSpeechService::neuralLocales() {
  std::vector<std::string> out;
  if (!options_.sherpa || !options_.sherpa->available()) return out;
  ModelStore s = store();
  for (const std::string& l : s.installedLocales()) {
    if (s.installedSherpaModel(l)) out.push_back(l);
  }
  return out;
}

std::unique_ptr<AssetInstallationRequest> SphinxSpeechService::Inventory::assetInstallationRequest(
    const SpeechTranscriber& transcriber) {
  ModelStore store = service_.store();
  auto entry = store.catalogEntry(transcriber.locale());
  // A locale served by no model, and named by no catalog file, downloads the offered catalog's
  // default model for it, and its punctuation model where there is one.
  const models::CatalogModel* offered = store.offeredSpeechModel(transcriber.locale());
  // Example: a locale with no installed model, no catalog entry and an offered default gets that
  // speech model, plus the locale's default punctuation model when the catalog has one.
  if (!store.isInstalled(transcriber.locale()) && !entry && offered) {
    std::vector<models::CatalogModel> wanted{*offered};
    if (const auto* punctuation = store.offered()->defaultPunctuationModel(transcriber.locale()))
      wanted.push_back(*punctuation);
    models::NeuralModelCheck check = service_.options_.sherpa->check;
    models::ModelProof prove = [check](const std::filesystem::path& dir,
                                       const models::CatalogModel& model,
                                       std::stop_token) -> std::optional<std::string> {
      // A speech model is run in a child process before it counts as installed.
      if (model.kind == models::ModelKind::punctuation || !check) return std::nullopt;
      return check(dir);
    };
    return std::make_unique<models::CatalogModelInstallation>(
        std::move(wanted), store.downloadedModelsDirectory(), std::move(prove));
  }
  // Nothing is missing when the catalog's model is installed; a locale the catalog no longer
  // names is served by whatever model of it is installed.
  if (entry && entry->neural() ? store.installedSherpaModel(transcriber.locale()).has_value()
                                : store.isInstalled(transcriber.locale()))
    return nullptr;
  // Reached only when the locale has no installed model of the kind its catalog entry names, or
  // has no entry at all; without an entry there is nothing to install.
  if (!entry) throw SpeechServiceError("no speech model is available for " + transcriber.locale());
  models::NeuralModelCheck check;
  // Without hooks the check stays empty and is passed on as it is.
  if (service_.options_.sherpa) check = service_.options_.sherpa->check;
  return std::make_unique<models::ModelStoreInstallation>(*entry, store.directory(), std::move(check));
}

std::vector<std::string> SphinxSpeechService::Inventory::reservedLocales() {
  return service_.store().reservedLocales();
}

int SphinxSpeechService::Inventory::maximumReservedLocales() { return models::kMaximumReservedLocales; }

bool SphinxSpeechService::Inventory::release(const std::string& locale) {
  return service_.store().release(locale);
}

bool SphinxSpeechService::Inventory::reserve(const std::string& locale) {
  try {
    return service_.store().reserve(locale);
  } catch (const models::ModelStoreError& e) {
    // The store's error is rethrown as the service's own error type, keeping only its message;
    // release() passes the store's result through without catching anything.
    throw SpeechServiceError(e.what());
  }
}

}  // namespace quorvel::speech

// The speech service of the model store: locales and models from the store and its catalog
// (models/model_store.h), transcribers, analyzers running one pocketsphinx decoder each, or the
// neural engine where the locale's installed model is a neural one and the engine can be had,
// and the asset inventory that installs and reserves models. Where a locale's punctuation model
// has been downloaded, its finals come out punctuated and cased, whichever engine recognises
// it. A pocketsphinx decoder outlives its analyzer for a while, so that the next session on the
// same model starts without loading it again.
//
// Locale equivalence follows canonicalLocaleTag (models/locale_tag.h). The store directory is read
// from the environment at each use unless the service was made with a fixed one.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/models/model_store.h"
#include "caption_engine/models/model_store_installation.h"
#include "caption_engine/runtime/sherpa_engine_hooks.h"
#include "caption_engine/runtime/speech_service.h"
#include "caption_engine/runtime/sphinx/sphinx_decoder_pool.h"

namespace quorvel::speech {

struct SphinxServiceOptions {
  // Nothing: $XDG_DATA_HOME/quorvel/models (or its default), read at each use.
  std::optional<std::filesystem::path> storeDirectory;
  std::filesystem::path systemEnUsDirectory = models::kSystemEnUsModelDirectory;
  // How long a decoder whose session has ended waits, loaded, for the next session on its model.
  std::chrono::milliseconds keepDecoderFor{kKeepDecoderFor};
  static constexpr std::chrono::milliseconds kKeepDecoderFor{60'000};
  // Without hooks, neural models are not run (a locale with only one cannot start).
  std::optional<SherpaEngineHooks> sherpa;
  // The models offered for download (their locales are supported, and installing a locale with
  // no model downloads its default), used where the neural engine can be had; none: no downloads.
  std::shared_ptr<const models::ModelCatalog> offered;
};

class SphinxSpeechService : public SpeechService {
 public:
  explicit SphinxSpeechService(SphinxServiceOptions options = {});

  std::optional<std::string> supportedLocale(const std::string& equivalentTo) override;
  std::vector<std::string> supportedLocales() override;
  std::vector<std::string> installedLocales() override;
  std::shared_ptr<SpeechTranscriber> makeTranscriber(const std::string& locale,
                                                     const TranscriberOptions& options) override;
  AssetInventory& assetInventory() override;
  std::vector<std::string> neuralLocales() override;
  std::shared_ptr<SpeechAnalyzer> makeAnalyzer(
      std::shared_ptr<SpeechTranscriber> transcriber) override;

  // The store as the environment names it now.
  models::ModelStore store() const;

 private:
  // The analyzer, punctuating its finals where the locale's punctuation model is installed.
  std::shared_ptr<SpeechAnalyzer> punctuated(const models::ModelStore& store,
                                             const std::string& locale,
                                             std::shared_ptr<SpeechAnalyzer> analyzer);

  class Inventory : public AssetInventory {
   public:
    explicit Inventory(const SphinxSpeechService& service) : service_(service) {}
    std::unique_ptr<AssetInstallationRequest> assetInstallationRequest(
        const SpeechTranscriber& transcriber) override;
    std::vector<std::string> reservedLocales() override;
    int maximumReservedLocales() override;
    bool release(const std::string& locale) override;
    bool reserve(const std::string& locale) override;

   private:
    const SphinxSpeechService& service_;
  };

  const SphinxServiceOptions options_;
  Inventory inventory_;
  const std::shared_ptr<SphinxDecoderPool> decoders_;
  CaptionMutex punctuatorsMutex_;
  std::map<std::filesystem::path, std::weak_ptr<TextPunctuator>> punctuators_
      CAPTION_GUARDED_BY(punctuatorsMutex_);
};

}  // namespace quorvel::speech

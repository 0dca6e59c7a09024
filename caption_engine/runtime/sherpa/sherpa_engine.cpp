#include "caption_engine/runtime/sherpa/sherpa_engine.h"

#include <variant>

#include "caption_engine/runtime/sherpa/sherpa_analyzer.h"
#include "caption_engine/runtime/sherpa/sherpa_library.h"
#include "caption_engine/runtime/sherpa/sherpa_model.h"
#include "caption_engine/runtime/sherpa/sherpa_model_proof.h"
#include "caption_engine/runtime/sherpa/sherpa_punctuation.h"

namespace quorvel::speech {

namespace {

// The process's pool, never destroyed: a recognizer still kept when the process exits would
// otherwise be freed after the library's own static objects are gone (the library is opened after
// our statics are made, so its statics go first).
std::shared_ptr<SherpaRecognizerPool> processPool() {
  static const auto* pool = new std::shared_ptr<SherpaRecognizerPool>(SherpaRecognizerPool::make());
  return *pool;
}

}  // namespace

SherpaEngineHooks sherpaEngineHooks(std::shared_ptr<SherpaRecognizerPool> pool) {
  if (!pool) pool = processPool();
  SherpaEngineHooks hooks;
  hooks.available = [] { return SherpaLibrary::available(); };
  hooks.makeAnalyzer = [pool](const std::filesystem::path& dir, const std::string& locale,
                          const TranscriberOptions& options) -> std::shared_ptr<SpeechAnalyzer> {
    auto inspected = inspectSherpaModel(dir);
    if (auto* problem = std::get_if<SherpaModelProblem>(&inspected)) {
      const std::string message =
          "the neural model for " + locale + " cannot be used: " + problem->message;
      if (problem->kind == SherpaModelProblem::Kind::missing)
        throw SpeechModelMissingError(message);
      throw SpeechServiceError(message);
    }
    std::string error;
    const SherpaLibrary* library = SherpaLibrary::get(&error);
    if (!library) throw SpeechServiceError(error);
    SherpaModel model = std::get<SherpaModel>(std::move(inspected));
    // Files not proven yet are tried in a child process first: a model that would end this
    // process ends that one instead.
    const SherpaProofVerdict verdict = proveSherpaModel(model);
    if (!verdict.proven) {
      throw SpeechServiceError("the neural model for " + locale +
                               " cannot be used: " + verdict.problem);
    }
    return std::make_shared<SherpaAnalyzer>(pool->take(*library, model, {}, locale), locale,
                                            options);
  };
  hooks.makePunctuator = [](const std::filesystem::path& dir,
                            std::string* error) -> std::shared_ptr<TextPunctuator> {
    return SherpaPunctuation::load(dir, error);
  };
  hooks.check = [](const std::filesystem::path& dir) -> std::optional<std::string> {
    auto inspected = inspectSherpaModel(dir);
    if (auto* problem = std::get_if<SherpaModelProblem>(&inspected)) return problem->message;
    // Without the recognizer the model cannot be tried here; it is tried before its first use.
    if (!SherpaLibrary::available()) return std::nullopt;
    const SherpaProofVerdict verdict = proveSherpaModel(std::get<SherpaModel>(inspected));
    if (!verdict.proven) return verdict.problem;
    return std::nullopt;
  };
  return hooks;
}

}  // namespace quorvel::speech

/*
 * Loads a punctuation model through the recognizer's library and runs text through it. The
 * library's four punctuation functions are found with dlsym once per process. A failure to find
 * them is kept as well, so every later load reports the same error without trying again. load
 * checks the model's files and creates the library's object; punctuate and the destructor use that
 * object only under its mutex.
 */
#include "caption_engine/runtime/sherpa/sherpa_punctuation.h"

#include <dlfcn.h>

#include "caption_engine/runtime/sherpa/sherpa_library.h"

namespace quorvel::speech {

namespace fs = std::filesystem;

namespace {

// The punctuation functions of the library the recognizer opened (the same handle: opening an
// opened library again only counts it once more), looked up once.
const SherpaPunctuation::Functions* functions(std::string* error) {
  struct Found {
    SherpaPunctuation::Functions f;
    std::string error;
  };
  // A function-local static is initialised once, even when that fails, so its stored error answers
  // every later call instead of a retry.
  static const Found found = [] {
    Found out;
    const SherpaLibrary* library = SherpaLibrary::get(&out.error);
    if (!library) return out;
    void* handle = dlopen(library->path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      out.error = "the recognizer's library cannot be opened for punctuation";
      return out;
    }
    out.f.create = reinterpret_cast<sherpa_api::CreateOnlinePunctuationFn>(
        dlsym(handle, sherpa_api::kCreateOnlinePunctuation));
    out.f.destroy = reinterpret_cast<sherpa_api::DestroyOnlinePunctuationFn>(
        dlsym(handle, sherpa_api::kDestroyOnlinePunctuation));
    out.f.addPunct = reinterpret_cast<sherpa_api::OnlinePunctuationAddPunctFn>(
        dlsym(handle, sherpa_api::kOnlinePunctuationAddPunct));
    out.f.freeText = reinterpret_cast<sherpa_api::OnlinePunctuationFreeTextFn>(
        dlsym(handle, sherpa_api::kOnlinePunctuationFreeText));
    // All four are needed: an object made with create is freed with destroy, and each text from
    // addPunct is freed with freeText.
    if (!out.f.create || !out.f.destroy || !out.f.addPunct || !out.f.freeText)
      out.error = "the recognizer's library has no online punctuation";
    return out;
  }();
  if (!found.error.empty()) {
    if (error) *error = found.error;
    return nullptr;
  }
  return &found.f;
}

}  // namespace

std::shared_ptr<SherpaPunctuation> SherpaPunctuation::load(const fs::path& directory,
                                                           std::string* error) {
  const Functions* f = functions(error);
  if (!f) return nullptr;
  std::error_code ec;
  fs::path model = directory / "model.int8.onnx";
  // The int8 model is preferred. model.onnx is tried only when it is absent, and the check below
  // fails if neither is a regular file.
  if (!fs::is_regular_file(model, ec)) model = directory / "model.onnx";
  const fs::path vocab = directory / "bpe.vocab";
  if (!fs::is_regular_file(model, ec) || !fs::is_regular_file(vocab, ec)) {
    if (error) *error = "no punctuation model (model.onnx and bpe.vocab) in " + directory.string();
    return nullptr;
  }
  // The configuration holds only pointers into these strings, so they must stay alive through the
  // create call below.
  const std::string modelPath = model.string();
  const std::string vocabPath = vocab.string();
  // Value-initialised, so debug and any field not set here are zero.
  sherpa_api::OnlinePunctuationConfig config{};
  config.model.cnnBilstm = modelPath.c_str();
  config.model.bpeVocab = vocabPath.c_str();
  config.model.numThreads = 1;
  config.model.provider = "cpu";
  const sherpa_api::OnlinePunctuation* made = f->create(&config);
  if (!made) {
    if (error) *error = "the punctuation model in " + directory.string() + " cannot be loaded";
    return nullptr;
  }
  return std::shared_ptr<SherpaPunctuation>(new SherpaPunctuation(*f, made));
}

SherpaPunctuation::~SherpaPunctuation() {
  CaptionMutexLock lock(mutex_);
  f_.destroy(model_);
}

std::optional<std::string> SherpaPunctuation::punctuate(const std::string& lowerCaseText) {
  CaptionMutexLock lock(mutex_);
  const char* out = f_.addPunct(model_, lowerCaseText.c_str());
  if (!out) return std::nullopt;
  // The text is copied before freeText hands the library's buffer back.
  std::string text = out;
  f_.freeText(out);
  return text;
}

}  // namespace quorvel::speech

// The catalog of speech and punctuation models that can be downloaded and installed: for each
// model its name as its publisher gives it, its languages and locale tags, engine and kind, where
// its files come from (one release archive, or an address per file), how large each is at most,
// a SHA-256 digest where the publisher gives one, its licence and a one-line description, and the
// locales it is the default model for.
//
// The project ships one (models/catalog.json, installed as share/quorvel/catalog.json):
//   {"catalog": 1,
//    "models": [{
//      "name": "sherpa-onnx-streaming-zipformer-en-2023-06-26",
//      "languages": ["en"], "locales": ["en-US"], "defaultFor": ["en-US"],
//      "engine": "sherpa-onnx",
//      "kind": "streaming-transducer" | "streaming-ctc" | "punctuation",
//      "modelType": "t-one-ctc",             optional: which model of its kind, where it matters
//      "license": "Apache-2.0", "description": "...",
//      "archive": {"url": "https://.../name.tar.bz2", "size": 146000000,
//                  "sha256": "...", "root": "name"},          optional
//      "files": [{"name": "tokens.txt", "role": "tokens",
//                 "url": "https://...", "size": 5060, "sha256": "..."}]}]}
// Sizes are bytes at most: the publisher's figure where it gives bytes, otherwise its rounded
// figure taken up to the next unit of its last digit; an installation refuses anything larger.
// With an archive, "files" are the members kept (named below "root"); without one, each file has
// its own "url". Roles: encoder, decoder, joiner, tokens, model, bpeVocab.
//
// A user's own catalog line in the model store may name an archive by its address instead:
//   {"locale": "fr-CA", "engine": "sherpa", "source": "https://host/model.tar.bz2",
//    "sha256": "...", "size": 123456789, "name": "my-model"}     (the last three optional)
// which becomes a model whose archive is unpacked whole.
//
// Reading never trusts the text: JSON nested deeper than kMaxCatalogDepth levels, unknown kinds,
// paths that leave the model's directory, addresses of other schemes than http, https and file,
// malformed digests or sizes are refused with a message naming the model and the field.
//
// Threads: value types; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "caption_engine/base/json_nesting.h"

namespace quorvel::models {

inline constexpr size_t kMaxCatalogDepth = kMaxJsonNesting;

enum class ModelKind { streamingTransducer, streamingCtc, punctuation, unspecified };

// "streaming-transducer", "streaming-ctc", "punctuation" ("" for unspecified).
std::string_view modelKindWord(ModelKind kind);

struct CatalogFile {
  std::string name;    // its path inside the model's directory (and below the archive's root)
  std::string role;    // encoder, decoder, joiner, tokens, model, bpeVocab; empty when unnamed
  std::string url;     // its own address; empty for a member of the model's archive
  uint64_t size = 0;   // bytes at most; 0 when unknown
  std::string sha256;  // the published digest, 64 lower-case hex digits; empty when none
};

struct CatalogArchive {
  std::string url;
  uint64_t size = 0;   // bytes at most; 0 when unknown
  std::string sha256;  // empty when none is published
  std::string root;    // the directory its members are under; empty: found when it is unpacked
};

struct CatalogModel {
  std::string name;
  std::vector<std::string> languages;
  std::vector<std::string> locales;     // the locale tags it serves
  std::vector<std::string> defaultFor;  // the locale tags it is the default model for
  std::string engine = "sherpa-onnx";
  ModelKind kind = ModelKind::unspecified;
  std::string modelType;
  std::string license;
  std::string description;
  std::optional<CatalogArchive> archive;
  std::vector<CatalogFile> files;  // with an archive, empty means every member is kept

  // The file with a role, or nullptr.
  const CatalogFile* fileWithRole(std::string_view role) const;
  // Bytes downloaded at most (0 when some size is unknown).
  uint64_t downloadSize() const;
  // Bytes the installed files take at most (0 when some size is unknown).
  uint64_t installedSize() const;
};

struct CatalogProblem {
  std::string message;
};

class ModelCatalog {
 public:
  // The catalog in a text, or the first problem found in it.
  static std::variant<ModelCatalog, CatalogProblem> parse(std::string_view text);
  static std::variant<ModelCatalog, CatalogProblem> load(const std::filesystem::path& path);
  // Where the shipped catalog is looked for, in order: share/quorvel/catalog.json in the prefix
  // the running program is installed in (found from its bin/ or libexec/quorvel/ directory; the
  // build tree is laid out the same way), then in the prefix the build was configured with.
  static std::vector<std::filesystem::path> shippedPaths();
  // The catalog this program offers: the file QUORVEL_CATALOG names when that is set (set and
  // empty: none, as for a program that must not offer downloads), otherwise the first of
  // shippedPaths() that exists. Nothing when there is none or it cannot be read; `problem` then
  // says why where a file was found.
  static std::optional<ModelCatalog> shipped(std::string* problem = nullptr);

  const std::vector<CatalogModel>& models() const { return models_; }
  const CatalogModel* find(std::string_view name) const;

  // The default speech model (transducer or CTC) or punctuation model for a locale tag, matched
  // without regard to letter case: first a model that is the default for the tag itself, then,
  // in catalog order, one that is the default for the tag's language alone or for a tag of that
  // language ("fr-CA" finds the default for "fr-FR"). Nothing when no model fits.
  const CatalogModel* defaultSpeechModel(std::string_view localeTag) const;
  const CatalogModel* defaultPunctuationModel(std::string_view localeTag) const;
  // Every locale tag a speech model serves, sorted, each once.
  std::vector<std::string> speechLocales() const;
  // Whether the model serves the locale tag (letter case aside).
  static bool serves(const CatalogModel& model, std::string_view localeTag);

 private:
  std::vector<CatalogModel> models_;
};

// A user's catalog line naming an archive's address as its source, as a model whose archive is
// unpacked whole; a problem when the line is not such a line or is malformed. `fallbackName`
// names the model when the line does not (the catalog file's name, say).
std::variant<CatalogModel, CatalogProblem> modelFromSourceLine(std::string_view text,
                                                               std::string_view fallbackName);

// Whether a text is an address the installer can fetch: http://, https:// or file://.
bool isFetchableUrl(std::string_view url);

}  // namespace quorvel::models

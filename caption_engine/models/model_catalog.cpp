/*
 * Reads the JSON model catalog into CatalogModel values and answers lookups on it.
 * ModelCatalog::parse checks the nesting depth, then hands each entry of "models" to a
 * ModelReader, which validates every field and throws Refused at the first bad one. parse and
 * modelFromSourceLine catch that and return it as a CatalogProblem. load and shipped add reading
 * from disk and choosing the file, and defaultModel serves both default-model lookups with a
 * filter on the model kind.
 */
#include "caption_engine/models/model_catalog.h"


#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "caption_engine/base/json_nesting.h"

namespace quorvel::models {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Thrown to abandon a read at the first problem; parse and modelFromSourceLine catch it and turn
// its message into a CatalogProblem.
struct Refused {
  std::string message;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ASCII-only tests, so the results do not depend on the C locale as std::isalpha's would.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A BCP-47 tag in the simple form the catalog uses: a language of two or three letters, then
// subtags of one to eight letters or digits.
bool isLocaleTag(std::string_view tag) {
  size_t i = 0;
  while (i < tag.size() && isAlpha(tag[i])) ++i;
  // "en-US" passes this with i at 2; "e-US" and "engl" fail here.
  if (i < 2 || i > 3) return false;
  while (i < tag.size()) {
    if (tag[i] != '-') return false;
    const size_t start = ++i;
    while (i < tag.size() && (isAlpha(tag[i]) || isDigit(tag[i]))) ++i;
    // A trailing or doubled dash gives an empty subtag and fails, as does a nine-character subtag.
    if (i - start < 1 || i - start > 8) return false;
  }
  return true;
}

// A model's name becomes a directory name: letters, digits, '.', '_' and '-', not starting with
// a dot.
bool isModelName(std::string_view name) {
  if (name.empty() || name.size() > 200 || name.front() == '.' || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '.' || c == '_' || c == '-';
  });
}

// A path that stays inside the directory it is taken from: relative, '/'-separated, with no
// empty, "." or ".." component and no backslash or NUL.
bool isInsidePath(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  // The <= makes the loop also check the part after a trailing '/', so "a/" yields an empty last
  // part and is refused; "a/../b" fails on "..".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

bool isSha256(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Parses a JSON object, refusing nesting deeper than kMaxCatalogDepth levels before anything is
// built of it.
json parseObject(std::string_view text, const char* what) {
  // The depth is checked on the raw text, so the parser never builds a deeply nested value.
  if (!jsonNestingWithin(text, kMaxCatalogDepth)) {
    throw Refused{std::string(what) + " is nested deeper than " +
                  std::to_string(kMaxCatalogDepth) + " levels"};
  }
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw Refused{std::string(what) + " is not valid JSON"};
  if (!j.is_object()) throw Refused{std::string(what) + " is not a JSON object"};
  return j;
}

// Validates one catalog entry into a CatalogModel. j_ refers to the caller's JSON, so a reader
// must not outlive it. where_ begins every refusal message, as in "model 2 (x): license is
// missing".
class ModelReader {
 public:
  ModelReader(const json& j, std::string where) : j_(j), where_(std::move(where)) {}

  [[noreturn]] void refuse(const std::string& field, const std::string& why) const {
    throw Refused{where_ + ": " + field + " " + why};
  }

  std::string string(const json& o, const char* key, bool required) const {
    auto it = o.find(key);
    // A null value counts as absent, so optional fields may be written as null.
    if (it == o.end() || it->is_null()) {
      if (required) refuse(key, "is missing");
      return {};
    }
    if (!it->is_string()) refuse(key, "is not a string");
    std::string s = it->get<std::string>();
    // An optional field may be empty, and callers read empty as "not given", as sha256 does.
    if (required && s.empty()) refuse(key, "is empty");
    if (s.size() > 8192) refuse(key, "is too long");
    return s;
  }

  uint64_t size(const json& o, const char* key) const {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return 0;
    // Negative numbers and fractions are refused; a missing size reads as 0, meaning unknown.
    if (!it->is_number_unsigned()) refuse(key, "is not a byte count");
    return it->get<uint64_t>();
  }

  std::string sha256(const json& o) const {
    std::string s = string(o, "sha256", false);
    if (!s.empty() && !isSha256(s)) refuse("sha256", "is not 64 hex digits");
    // Upper-case hex digits are accepted and stored in lower case.
    return lower(s);
  }

  std::string url(const json& o, const char* key, bool required) const {
    std::string u = string(o, key, required);
    if (!u.empty() && !isFetchableUrl(u)) refuse(key, "is not an http, https or file address");
    return u;
  }

  // Reads from the entry object itself, not from a nested one.
  std::vector<std::string> tags(const char* key) const {
    std::vector<std::string> out;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return out;
    if (!it->is_array()) refuse(key, "is not a list");
    for (const json& t : *it) {
      if (!t.is_string()) refuse(key, "holds something other than text");
      std::string s = t.get<std::string>();
      if (!isLocaleTag(s)) refuse(key, "holds \"" + s + "\", not a locale tag");
      out.push_back(std::move(s));
    }
    return out;
  }

  CatalogModel read() const {
    CatalogModel m;
    m.name = string(j_, "name", true);
    if (!isModelName(m.name)) refuse("name", "\"" + m.name + "\" cannot name a directory");
    m.languages = tags("languages");
    m.locales = tags("locales");
    m.defaultFor = tags("defaultFor");
    m.engine = string(j_, "engine", true);
    if (m.engine != "sherpa-onnx") refuse("engine", "\"" + m.engine + "\" is not sherpa-onnx");
    const std::string kind = string(j_, "kind", true);
    if (kind == modelKindWord(ModelKind::streamingTransducer)) {
      m.kind = ModelKind::streamingTransducer;
    } else if (kind == modelKindWord(ModelKind::streamingCtc)) {
      m.kind = ModelKind::streamingCtc;
    } else if (kind == modelKindWord(ModelKind::punctuation)) {
      m.kind = ModelKind::punctuation;
    } else {
      refuse("kind", "\"" + kind + "\" is not a kind of model we know");
    }
    m.modelType = string(j_, "modelType", false);
    m.license = string(j_, "license", true);
    m.description = string(j_, "description", true);

    if (auto a = j_.find("archive"); a != j_.end() && !a->is_null()) {
      if (!a->is_object()) refuse("archive", "is not an object");
      CatalogArchive archive;
      archive.url = url(*a, "url", true);
      archive.size = size(*a, "size");
      archive.sha256 = sha256(*a);
      archive.root = string(*a, "root", false);
      if (!archive.root.empty() && !isInsidePath(archive.root))
        refuse("archive root", "\"" + archive.root + "\" leaves the archive");
      m.archive = std::move(archive);
    }

    auto files = j_.find("files");
    // Every catalog entry needs a non-empty files list, whether or not it has an archive.
    if (files == j_.end() || !files->is_array() || files->empty())
      refuse("files", "must list at least one file");
    std::set<std::string> names;
    for (const json& f : *files) {
      if (!f.is_object()) refuse("files", "holds something other than a file");
      CatalogFile file;
      file.name = string(f, "name", true);
      if (!isInsidePath(file.name)) refuse("file", "\"" + file.name + "\" leaves the model");
      // Names are compared exactly, so "a.txt" and "A.txt" are both accepted.
      if (!names.insert(file.name).second) refuse("file", "\"" + file.name + "\" is listed twice");
      file.role = string(f, "role", false);
      // The archive is read first because it decides this: without one every file needs its own
      // address, and with one no file may have an address.
      file.url = url(f, "url", !m.archive);
      if (m.archive && !file.url.empty())
        refuse("file", "\"" + file.name + "\" has an address of its own beside the archive");
      file.size = size(f, "size");
      file.sha256 = sha256(f);
      m.files.push_back(std::move(file));
    }
    return m;
  }

 private:
  const json& j_;
  std::string where_;
};

// True for "fr" and "fr-FR" against "fr", but not for "fra", because the prefix must end at a
// dash.
bool matchesLanguageOf(const std::string& tagKey, const std::string& language) {
  return tagKey == language || tagKey.rfind(language + "-", 0) == 0;
}

std::string languageOf(const std::string& tagKey) {
  const size_t dash = tagKey.find('-');
  return dash == std::string::npos ? tagKey : tagKey.substr(0, dash);
}

// Two passes, each filtered by fits: the first looks for a case-folded match on the whole tag, so
// "fr-CA" prefers a model listing "fr-CA". Only when none fits does the second take the first
// model in catalog order whose defaultFor shares the language, such as "fr-FR".
template <class Fits>
const CatalogModel* defaultModel(const std::vector<CatalogModel>& models,
                                 std::string_view localeTag, Fits fits) {
  const std::string want = lower(localeTag);
  for (const CatalogModel& m : models) {
    if (!fits(m)) continue;
    for (const std::string& t : m.defaultFor)
      if (lower(t) == want) return &m;
  }
  const std::string language = languageOf(want);
  // Empty only when the tag is empty or starts with a dash.
  if (language.empty()) return nullptr;
  for (const CatalogModel& m : models) {
    if (!fits(m)) continue;
    for (const std::string& t : m.defaultFor)
      if (matchesLanguageOf(lower(t), language)) return &m;
  }
  return nullptr;
}

bool isSpeech(const CatalogModel& m) {
  return m.kind == ModelKind::streamingTransducer || m.kind == ModelKind::streamingCtc;
}

}  // namespace

// These words are what read compares the "kind" field against.
std::string_view modelKindWord(ModelKind kind) {
  switch (kind) {
    case ModelKind::streamingTransducer:
      return "streaming-transducer";
    case ModelKind::streamingCtc:
      return "streaming-ctc";
    case ModelKind::punctuation:
      return "punctuation";
    case ModelKind::unspecified:
      break;
  }
  return "";
}

bool isFetchableUrl(std::string_view url) {
  const std::string l = lower(url.substr(0, 8));
  auto after = [&](std::string_view scheme) {
    return l.rfind(scheme, 0) == 0 && url.size() > scheme.size();
  };
  return after("http://") || after("https://") || after("file://");
}

const CatalogFile* CatalogModel::fileWithRole(std::string_view role) const {
  for (const CatalogFile& f : files)
    if (f.role == role) return &f;
  return nullptr;
}

uint64_t CatalogModel::downloadSize() const {
  // With an archive, only the archive is fetched, so its size alone counts (0 when unknown).
  if (archive) return archive->size;
  uint64_t total = 0;
  for (const CatalogFile& f : files) {
    // One unknown size makes the total unknown, so 0 is returned rather than an undercount.
    if (f.size == 0) return 0;
    total += f.size;
  }
  return total;
}

uint64_t CatalogModel::installedSize() const {
  if (files.empty()) return archive ? archive->size : 0;
  uint64_t total = 0;
  for (const CatalogFile& f : files) {
    if (f.size == 0) return 0;
    total += f.size;
  }
  return total;
}

std::variant<ModelCatalog, CatalogProblem> ModelCatalog::parse(std::string_view text) {
  try {
    const json j = parseObject(text, "the catalog");
    auto models = j.find("models");
    if (models == j.end() || !models->is_array())
      throw Refused{"the catalog has no list of models"};
    ModelCatalog catalog;
    std::set<std::string> names;
    // Entries are numbered from 1 in messages, so the third entry is "model 3".
    for (size_t i = 0; i < models->size(); ++i) {
      const json& m = (*models)[i];
      std::string where = "model " + std::to_string(i + 1);
      if (!m.is_object()) throw Refused{where + " is not an object"};
      // The name is added before it is validated, so even a refused name shows which entry failed.
      if (auto n = m.find("name"); n != m.end() && n->is_string())
        where += " (" + n->get<std::string>() + ")";
      CatalogModel model = ModelReader(m, where).read();
      // Names must be unique across the catalog because find returns the first model with a name.
      if (!names.insert(model.name).second)
        throw Refused{where + ": the name is used by an earlier model"};
      catalog.models_.push_back(std::move(model));
    }
    return catalog;
  } catch (const Refused& r) {
    return CatalogProblem{r.message};
  }
}

std::variant<ModelCatalog, CatalogProblem> ModelCatalog::load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return CatalogProblem{"cannot read " + path.string()};
  std::ostringstream text;
  text << in.rdbuf();
  // A failure while copying the buffer shows in bad(), not in the open check above.
  if (in.bad()) return CatalogProblem{"reading " + path.string() + " failed"};
  auto parsed = parse(text.str());
  // The path is prefixed so that the message says which file was at fault.
  if (auto* p = std::get_if<CatalogProblem>(&parsed)) p->message = path.string() + ": " + p->message;
  return parsed;
}

std::vector<fs::path> ModelCatalog::shippedPaths() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    // bin/ (the captioner, the build's programs) and libexec/quorvel/ (the helper) lie one and
    // two levels below the prefix that holds share/.
    fs::path prefix = exe.parent_path();
    // Walks up at most two levels from the program's directory and stops early at the root. For
    // /usr/libexec/quorvel/helper it tries /usr/libexec/share/quorvel/catalog.json, then
    // /usr/share/quorvel/catalog.json.
    for (int up = 0; up < 2 && prefix.has_parent_path() && prefix != prefix.root_path(); ++up) {
      prefix = prefix.parent_path();
      out.push_back(prefix / "share" / "quorvel" / "catalog.json");
    }
  }
#ifdef QUORVEL_CATALOG_INSTALL_PATH
  const fs::path installed = QUORVEL_CATALOG_INSTALL_PATH;
  // Skipped when the configured path is already in the list, so each path appears once.
  if (std::find(out.begin(), out.end(), installed) == out.end()) out.push_back(installed);
#endif
  return out;
}

std::optional<ModelCatalog> ModelCatalog::shipped(std::string* problem) {
  std::optional<fs::path> path;
  if (const char* named = std::getenv("QUORVEL_CATALOG")) {
    // Set but empty means no catalog at all, and problem is left untouched.
    if (named[0] == '\0') return std::nullopt;
    path = named;
  } else {
    std::error_code ec;
    for (const fs::path& p : shippedPaths()) {
      // The error code is ignored, so a path that cannot be checked counts as missing.
      if (fs::is_regular_file(p, ec)) {
        path = p;
        break;
      }
    }
  }
  if (!path) return std::nullopt;
  auto loaded = load(*path);
  if (auto* p = std::get_if<CatalogProblem>(&loaded)) {
    // Set only when a file was chosen but could not be loaded.
    if (problem) *problem = p->message;
    return std::nullopt;
  }
  return std::get<ModelCatalog>(std::move(loaded));
}

bool ModelCatalog::serves(const CatalogModel& model, std::string_view localeTag) {
  for (const std::string& l : model.locales) {
    if (l.size() == localeTag.size() &&
        std::equal(l.begin(), l.end(), localeTag.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
  }
  return false;
}

const CatalogModel* ModelCatalog::find(std::string_view name) const {
  for (const CatalogModel& m : models_)
    if (m.name == name) return &m;
  return nullptr;
}

const CatalogModel* ModelCatalog::defaultSpeechModel(std::string_view localeTag) const {
  return defaultModel(models_, localeTag, isSpeech);
}

const CatalogModel* ModelCatalog::defaultPunctuationModel(std::string_view localeTag) const {
  return defaultModel(models_, localeTag,
                      [](const CatalogModel& m) { return m.kind == ModelKind::punctuation; });
}

std::vector<std::string> ModelCatalog::speechLocales() const {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const CatalogModel& m : models_) {
    if (!isSpeech(m)) continue;
    for (const std::string& t : m.locales)
      if (seen.insert(lower(t)).second) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a model from a user's one-line entry. The "source" becomes an archive with no root, and
// files stay empty so the whole archive is kept. The locale's language is stored lower-cased
// ("fr-CA" gives "fr"), kind stays unspecified, and an absent or empty name falls back to
// fallbackName.
std::variant<CatalogModel, CatalogProblem> modelFromSourceLine(std::string_view text,
                                                               std::string_view fallbackName) {
  try {
    const json j = parseObject(text, "the catalog line");
    ModelReader reader(j, "the catalog line");
    CatalogModel m;
    CatalogArchive archive;
    archive.url = reader.url(j, "source", true);
    archive.size = reader.size(j, "size");
    archive.sha256 = reader.sha256(j);
    m.archive = std::move(archive);
    const std::string locale = reader.string(j, "locale", true);
    if (!isLocaleTag(locale)) reader.refuse("locale", "\"" + locale + "\" is not a locale tag");
    m.locales = {locale};
    m.languages = {lower(languageOf(locale))};
    const std::string engine = reader.string(j, "engine", false);
    if (!engine.empty() && engine != "sherpa" && engine != "sherpa-onnx")
      reader.refuse("engine", "\"" + engine + "\" cannot install from an address");
    m.name = reader.string(j, "name", false);
    if (m.name.empty()) m.name = std::string(fallbackName);
    if (!isModelName(m.name)) reader.refuse("name", "\"" + m.name + "\" cannot name a directory");
    // The archive was set above, so dereferencing it here cannot fail.
    m.description = "installed from " + m.archive->url;
    return m;
  } catch (const Refused& r) {
    return CatalogProblem{r.message};
  }
}

}  // namespace quorvel::models

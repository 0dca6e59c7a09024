#include "caption_engine/models/model_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "caption_engine/base/caption_mutex.h"
#include "caption_engine/base/json_nesting.h"
#include "caption_engine/models/locale_tag.h"
#include "caption_engine/models/model_installation.h"

namespace quorvel::models {

namespace fs = std::filesystem;

namespace {

// Returns nothing for a missing or unreadable file, for text nested too deeply, for text that does
// not parse, and for valid JSON that is not an object (an array, a number), so callers only ever
// see an object.
std::optional<nlohmann::json> readJsonObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // A catalog file may come from anywhere: one nested too deeply is not built into a tree.
  if (!jsonNestingWithin(text.str())) return std::nullopt;
  // Passing false turns off exceptions: malformed text yields a discarded value instead of
  // throwing.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a key holding a non-string (a number, null) both give nothing, so a mistyped
// field reads as unset and the entry's default stays.
std::optional<std::string> stringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A relative path that stays inside its directory.
bool isContainedRelativePath(const std::string& p) {
  // Rejects the empty string, absolute paths and any path with a ".." component anywhere, so
  // "a/../b" fails even though it would resolve inside, while "a/./b" passes.
  fs::path path(p);
  if (p.empty() || path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Gives nothing when the locale or source is missing, the source is empty, the locale has no
// canonical form, the engine word is unknown, or a pocketsphinx part leaves its directory. A
// relative source such as "models/gb" becomes <catalog dir>/models/gb.
std::optional<ModelCatalogEntry> entryFromJson(const nlohmann::json& j, const fs::path& baseDir) {
  auto locale = stringField(j, "locale");
  auto source = stringField(j, "source");
  if (!locale || !source || source->empty()) return std::nullopt;
  auto canonical = canonicalLocaleTag(*locale);
  if (!canonical) return std::nullopt;
  ModelCatalogEntry e;
  e.locale = *canonical;
  e.source = fs::path(*source).is_absolute() ? fs::path(*source) : baseDir / *source;
  if (j.contains("engine")) {
    auto word = stringField(j, "engine");
    auto engine = word ? modelEngineFromWord(*word) : std::nullopt;
    if (!engine) return std::nullopt;
    e.engine = *engine;
    // A neural entry returns before the three pocketsphinx parts are read or checked, so they keep
    // their defaults.
    if (e.engine == ModelEngine::sherpa) return e;
  }
  if (auto v = stringField(j, "acousticModel")) e.acousticModel = *v;
  if (auto v = stringField(j, "languageModel")) e.languageModel = *v;
  if (auto v = stringField(j, "dictionary")) e.dictionary = *v;
  // Each part, whether given or defaulted, must be a contained relative path, and one bad part
  // discards the whole entry.
  for (const std::string* part : {&e.acousticModel, &e.languageModel, &e.dictionary}) {
    if (!isContainedRelativePath(*part)) return std::nullopt;
  }
  return e;
}

// The mutex is a function-local static, so one mutex serves every ModelStore in the process,
// whatever its directory.
CaptionMutex& reservationMutex() {
  static CaptionMutex m;
  return m;
}

}  // namespace

// The acoustic model must be a directory and the other two regular files; an error from any test
// counts as absent.
bool SphinxModelFiles::complete() const {
  std::error_code ec;
  return fs::is_directory(acousticModel, ec) && fs::is_regular_file(languageModel, ec) &&
         fs::is_regular_file(dictionary, ec);
}

SphinxModelFiles ModelCatalogEntry::filesIn(const fs::path& dir) const {
  return {dir / acousticModel, dir / languageModel, dir / dictionary};
}

bool ModelCatalogEntry::completeIn(const fs::path& dir) const {
  // A neural model is judged by hasSherpaModelFiles, ignoring the part names; a pocketsphinx one
  // by its three parts below dir.
  return engine == ModelEngine::sherpa ? hasSherpaModelFiles(dir) : filesIn(dir).complete();
}

// Only a readable manifest whose engine word maps to sherpa yields sherpa. A missing file, or a
// missing or unknown engine word, falls back to pocketsphinx.
ModelEngine manifestEngine(const fs::path& modelDirectory) {
  const auto manifest = readJsonObject(modelDirectory / "model.json");
  const auto word = manifest ? stringField(*manifest, "engine") : std::nullopt;
  return word && modelEngineFromWord(*word) == ModelEngine::sherpa ? ModelEngine::sherpa
                                                                   : ModelEngine::pocketsphinx;
}

bool hasSherpaModelFiles(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "tokens.txt", ec)) return false;
  // Only the directory's own entries are scanned, not its subdirectories. One regular .onnx file
  // beside tokens.txt is enough, and an error while listing ends the scan with false.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".onnx" && fs::is_regular_file(it->path(), ec)) return true;
  }
  return false;
}

fs::path ModelStore::defaultDirectory() {
  // An empty or relative XDG_DATA_HOME is ignored, and so is a HOME that does not start with '/'.
  // The password database then supplies the home directory.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg) / "quorvel" / "models";
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw;
    struct passwd* result = nullptr;
    // getpwuid_r writes the entry's strings into this buffer; when the call fails, home stays
    // empty.
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
        result->pw_dir) {
      home = result->pw_dir;
    }
  }
  // With no usable home at all, the store falls back to /.local/share/quorvel/models.
  if (home.empty()) home = "/";
  return fs::path(home) / ".local" / "share" / "quorvel" / "models";
}

ModelStore::ModelStore(fs::path directory, fs::path systemEnUsDirectory,
                       std::shared_ptr<const ModelCatalog> offered)
    : directory_(std::move(directory)),
      systemEnUs_(std::move(systemEnUsDirectory)),
      offered_(std::move(offered)) {}

// The built-in en-US entry always comes first, even when its system directory is missing; file
// entries follow it, sorted by locale.
std::vector<ModelCatalogEntry> ModelStore::catalog() const {
  std::vector<ModelCatalogEntry> entries;
  ModelCatalogEntry builtIn;
  builtIn.locale = "en-US";
  builtIn.source = systemEnUs_;
  entries.push_back(builtIn);

  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path catalogDir = directory_ / "catalog";
  for (fs::directory_iterator it(catalogDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  // Sorting the paths fixes the order in which duplicates of a locale are met, so among entries of
  // one engine the first file by name wins.
  std::sort(files.begin(), files.end());
  std::vector<ModelCatalogEntry> fromFiles;
  for (const fs::path& f : files) {
    auto j = readJsonObject(f);
    if (!j) continue;
    auto e = entryFromJson(*j, catalogDir);
    if (!e) continue;
    // Example: a.json (en-GB pocketsphinx), b.json (en-GB sherpa) and c.json (en-GB pocketsphinx)
    // give one en-GB entry, b's. b replaces a, and c replaces nothing. A sherpa en-US file
    // likewise replaces the built-in entry.
    auto same = [&](auto& x) { return x.locale == e->locale; };
    auto builtIn = std::find_if(entries.begin(), entries.end(), same);
    auto earlier = std::find_if(fromFiles.begin(), fromFiles.end(), same);
    // A neural model takes the place of a pocketsphinx entry of its locale.
    if (builtIn != entries.end()) {
      if (e->neural() && !builtIn->neural()) *builtIn = *e;
    } else if (earlier != fromFiles.end()) {
      if (e->neural() && !earlier->neural()) *earlier = *e;
    } else {
      fromFiles.push_back(*e);
    }
  }
  // fromFiles holds one entry per locale, so sorting by locale alone gives a total order.
  std::sort(fromFiles.begin(), fromFiles.end(),
            [](auto& a, auto& b) { return a.locale < b.locale; });
  entries.insert(entries.end(), fromFiles.begin(), fromFiles.end());
  return entries;
}

// The whole catalog is rebuilt from disk on each call; an input with no canonical form yields
// nothing.
std::optional<ModelCatalogEntry> ModelStore::catalogEntry(const std::string& locale) const {
  auto canonical = canonicalLocaleTag(locale);
  if (!canonical) return std::nullopt;
  for (auto& e : catalog()) {
    if (e.locale == *canonical) return e;
  }
  return std::nullopt;
}

// The argument is joined as given, with no check, so it must already be canonical.
fs::path ModelStore::localeDirectory(const std::string& canonicalLocale) const {
  return directory_ / canonicalLocale;
}

std::vector<std::string> ModelStore::storeInstalledLocales() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // A name must equal its own canonical form, so a directory whose name canonicalises to another
    // spelling is not listed as that locale.
    auto canonical = canonicalLocaleTag(name);
    if (!canonical || *canonical != name) continue;  // catalog/, temporaries and strangers
    if (isInstalled(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The store's directory comes first. Its manifest names the three parts (each defaulting as in
// ModelCatalogEntry), and all must stay inside the directory and exist. Only en-US then falls back
// to the system package under the default part names.
std::optional<SphinxModelFiles> ModelStore::installedModel(const std::string& locale) const {
  auto canonical = canonicalLocaleTag(locale);
  if (!canonical) return std::nullopt;
  const fs::path dir = localeDirectory(*canonical);
  if (auto manifest = readJsonObject(dir / "model.json")) {
    ModelCatalogEntry e;
    e.locale = *canonical;
    if (auto v = stringField(*manifest, "acousticModel")) e.acousticModel = *v;
    if (auto v = stringField(*manifest, "languageModel")) e.languageModel = *v;
    if (auto v = stringField(*manifest, "dictionary")) e.dictionary = *v;
    bool safe = isContainedRelativePath(e.acousticModel) &&
                isContainedRelativePath(e.languageModel) && isContainedRelativePath(e.dictionary);
    SphinxModelFiles files = e.filesIn(dir);
    if (safe && files.complete()) return files;
  }
  if (*canonical == "en-US") {
    ModelCatalogEntry builtIn;
    SphinxModelFiles files = builtIn.filesIn(systemEnUs_);
    if (files.complete()) return files;
  }
  return std::nullopt;
}

std::optional<fs::path> ModelStore::installedSherpaModel(const std::string& locale) const {
  auto canonical = canonicalLocaleTag(locale);
  if (!canonical) return std::nullopt;
  const fs::path dir = localeDirectory(*canonical);
  // The locale's own directory counts only when its manifest says sherpa and the files are
  // present.
  if (manifestEngine(dir) == ModelEngine::sherpa && hasSherpaModelFiles(dir)) return dir;
  // A model installed for the locale by hand comes before a downloaded one.
  return downloadedSpeechModel(*canonical);
}

const CatalogModel* ModelStore::offeredSpeechModel(const std::string& locale) const {
  return offered_ ? offered_->defaultSpeechModel(locale) : nullptr;
}

// Walks the offered models in catalog order, skipping punctuation models and those that do not
// serve the locale or are not installed. Example: with models A, B (the default) and C, and A and
// B installed, the result is B; with only A and C installed, it is A.
std::optional<fs::path> ModelStore::downloadedSpeechModel(const std::string& locale) const {
  if (!offered_) return std::nullopt;
  const CatalogModel* preferred = offered_->defaultSpeechModel(locale);
  std::optional<fs::path> found;
  for (const CatalogModel& m : offered_->models()) {
    if (m.kind == ModelKind::punctuation || !ModelCatalog::serves(m, locale)) continue;
    if (!isModelInstalled(downloadedModelsDirectory(), m.name)) continue;
    if (&m == preferred) return installedModelDirectory(downloadedModelsDirectory(), m.name);
    if (!found) found = installedModelDirectory(downloadedModelsDirectory(), m.name);
  }
  return found;
}

// Only the locale's default punctuation model is considered; any other installed punctuation model
// of the locale is not.
std::optional<fs::path> ModelStore::downloadedPunctuationModel(const std::string& locale) const {
  const CatalogModel* m = offered_ ? offered_->defaultPunctuationModel(locale) : nullptr;
  if (!m || !isModelInstalled(downloadedModelsDirectory(), m->name)) return std::nullopt;
  return installedModelDirectory(downloadedModelsDirectory(), m->name);
}

// Every speech locale of the offered catalog, in canonical form and catalog order without
// duplicates, whether or not a model for it is installed.
std::vector<std::string> ModelStore::downloadedLocales() const {
  std::vector<std::string> out;
  if (!offered_) return out;
  for (const std::string& l : offered_->speechLocales()) {
    auto canonical = canonicalLocaleTag(l);
    if (canonical && std::find(out.begin(), out.end(), *canonical) == out.end())
      out.push_back(*canonical);
  }
  return out;
}

// The neural lookup runs first and includes downloaded models.
bool ModelStore::isInstalled(const std::string& locale) const {
  return installedSherpaModel(locale) || installedModel(locale);
}

// Order: installed catalog locales, then offered locales with a downloaded model, then store
// directories of locales that neither names. The find checks keep each locale once.
std::vector<std::string> ModelStore::installedLocales() const {
  std::vector<std::string> out;
  for (auto& e : catalog()) {
    if (isInstalled(e.locale)) out.push_back(e.locale);
  }
  for (auto& l : downloadedLocales()) {
    if (std::find(out.begin(), out.end(), l) == out.end() && downloadedSpeechModel(l))
      out.push_back(l);
  }
  for (auto& l : storeInstalledLocales()) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

// Uses the same three sources as installedLocales, but catalog and offered locales are listed
// whether installed or not.
std::vector<std::string> ModelStore::supportedLocales() const {
  std::vector<std::string> out;
  for (auto& e : catalog()) out.push_back(e.locale);
  for (auto& l : downloadedLocales()) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  for (auto& l : storeInstalledLocales()) {
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

// Non-strings and tags with no canonical form are skipped and duplicates dropped. A missing,
// malformed or non-object file gives an empty list.
std::vector<std::string> ModelStore::reservedLocales() const {
  std::vector<std::string> out;
  auto j = readJsonObject(directory_ / "reservations.json");
  if (!j) return out;
  auto it = j->find("reserved");
  if (it == j->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    auto canonical = canonicalLocaleTag(v.get<std::string>());
    if (canonical && std::find(out.begin(), out.end(), *canonical) == out.end())
      out.push_back(*canonical);
  }
  return out;
}

void ModelStore::writeReservedLocales(const std::vector<std::string>& locales) const {
  nlohmann::json j = {{"reserved", locales}};
  writeFileAtomically(directory_ / "reservations.json", j.dump(2) + "\n");
}

bool ModelStore::reserve(const std::string& locale) const {
  auto canonical = canonicalLocaleTag(locale);
  // The supported-locale check runs outside the mutex; only the read, edit and write of the list
  // are serialised.
  if (!canonical) throw ModelStoreError("\"" + locale + "\" is not a locale");
  auto supported = supportedLocales();
  if (std::find(supported.begin(), supported.end(), *canonical) == supported.end()) {
    throw ModelStoreError("no speech model is available for " + *canonical);
  }
  // Holding the mutex from read to write stops two threads in this process from both reading the
  // same list, which would let one write lose the other's addition.
  CaptionMutexLock lock(reservationMutex());
  auto reserved = reservedLocales();
  // Reserving a locale that is already reserved succeeds without a rewrite, even when the list is
  // full.
  if (std::find(reserved.begin(), reserved.end(), *canonical) != reserved.end()) return true;
  // With four locales held, a fifth distinct one is refused with false and nothing is written.
  if (static_cast<int>(reserved.size()) >= kMaximumReservedLocales) return false;
  reserved.push_back(*canonical);
  writeReservedLocales(reserved);
  return true;
}

// An invalid tag, an absent reservation and a failed write all give false; nothing is thrown.
bool ModelStore::release(const std::string& locale) const {
  auto canonical = canonicalLocaleTag(locale);
  if (!canonical) return false;
  CaptionMutexLock lock(reservationMutex());
  auto reserved = reservedLocales();
  auto it = std::find(reserved.begin(), reserved.end(), *canonical);
  if (it == reserved.end()) return false;
  reserved.erase(it);
  try {
    writeReservedLocales(reserved);
  } catch (const ModelStoreError&) {
    return false;
  }
  return true;
}

// The temporary file lives in the target's own directory, so the rename replaces the file in one
// step and readers see either the old text or the new. A failure to create the parent directory
// surfaces as mkstemp's error.
void writeFileAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // mkstemp replaces the six X's in place, which is why tmp's own buffer is passed; the leading
  // dot hides the temporary file.
  std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(tmp.data());
  if (fd < 0)
    throw ModelStoreError("cannot write " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a write that returns zero bytes counts as
    // failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw ModelStoreError("cannot write " + path.string() + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  // fsync runs before the rename so the new contents are on disk before they replace the old file.
  // The first error among fsync, close and rename is the one reported, and the temporary file is
  // unlinked.
  int err = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw ModelStoreError("cannot write " + path.string() + ": " + std::strerror(err));
  }
}

}  // namespace quorvel::models

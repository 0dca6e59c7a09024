/*
 * Keeps proof verdicts on disk as small text records, "proven" or "refused" followed by a problem,
 * under two kinds of key. The identity key hashes the salt with each file's real path, size,
 * modification time, inode and device; it is cheap, costing a few stat calls. The content key
 * hashes the salt with each file's name and SHA-256 digest; it costs reading every file and is
 * computed at most once per cache object. find tries the identity key first, falls back to
 * contents, and on a content hit writes an identity record. record writes both keys, using the
 * identity taken in find when there was one.
 */
#include "caption_engine/runtime/sherpa/sherpa_proof_cache.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "caption_engine/base/sha256_digest.h"

namespace quorvel::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProven = "proven";
constexpr const char* kRefused = "refused";
// A record larger than this is not ours.
constexpr std::streamsize kLargestRecord = 64 * 1024;

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kLargestRecord + 1, '\0');
  in.read(text.data(), kLargestRecord + 1);
  // Reading one byte past the limit tells a file of exactly 64 KiB from a larger one, which is
  // refused.
  if (in.gcount() > kLargestRecord) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Writes beside the target and renames, so that readers see a whole file or none.
void writeAtomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::string temp = path.string() + ".XXXXXX";
  // mkstemp overwrites the trailing XXXXXX in temp's buffer, so temp then names the created file.
  // Any failure leaves no record and no temp file, and the caller is not told.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::optional<SherpaProofRecord> parseRecord(const std::string& text) {
  const size_t lf = text.find('\n');
  const std::string head = text.substr(0, lf);
  if (head == kProven) return SherpaProofRecord{true, {}};
  // "refused" needs a following line; the problem is everything after it, minus one trailing
  // newline. Example: "refused\nbad T\n" gives "bad T". A lone "refused", or an empty file, is not
  // a record.
  if (head == kRefused && lf != std::string::npos) {
    std::string problem = text.substr(lf + 1);
    if (!problem.empty() && problem.back() == '\n') problem.pop_back();
    return SherpaProofRecord{false, problem};
  }
  return std::nullopt;
}

}  // namespace

SherpaProofCache::SherpaProofCache(fs::path directory, std::vector<fs::path> files,
                                   std::string salt)
    : directory_(std::move(directory)), files_(std::move(files)), salt_(std::move(salt)) {}

// A relative XDG_CACHE_HOME or HOME is ignored. With only HOME set, the result is
// $HOME/.cache/quorvel/proven-models.
fs::path SherpaProofCache::defaultDirectory() {
  const char* cache = ::getenv("XDG_CACHE_HOME");
  fs::path base;
  if (cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = ::getenv("HOME"); home && home[0] == '/') {
    base = fs::path(home) / ".cache";
  } else {
    base = fs::temp_directory_path();
  }
  return base / "quorvel" / "proven-models";
}

// Any file that cannot be resolved or stat'ed yields nothing, so no lookup by identity happens.
// The files' order is part of the identity.
std::optional<std::string> sherpaFilesIdentity(const std::vector<fs::path>& files) {
  std::ostringstream identity;
  for (const fs::path& f : files) {
    std::error_code ec;
    const fs::path real = fs::canonical(f, ec);
    struct stat st {};
    if (ec || ::stat(real.c_str(), &st) != 0) return std::nullopt;
    // The NUL ends the path, so no path text can run into the numbers that follow it.
    identity << real.string() << '\0' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
             << st.st_mtim.tv_nsec << ' ' << st.st_ino << ' ' << st.st_dev << '\n';
  }
  return identity.str();
}

std::optional<std::string> SherpaProofCache::identityKey() const {
  const auto identity = sherpaFilesIdentity(files_);
  if (!identity) return std::nullopt;
  return sha256Hex(salt_ + '\n' + *identity);
}

// The digest is memoized: later calls return the same key without rereading the files, even after
// the files change.
std::optional<std::string> SherpaProofCache::contentKey() {
  if (contentKey_) return contentKey_;
  std::string content = salt_ + "\n";
  for (const fs::path& f : files_) {
    auto digest = sha256OfFile(f);
    if (!digest) return std::nullopt;
    content += f.filename().string() + '\0' + *digest + '\n';
  }
  // Set only when files were actually hashed; find resets it at its start.
  tookDigests_ = true;
  contentKey_ = sha256Hex(content);
  return contentKey_;
}

std::optional<SherpaProofRecord> SherpaProofCache::find() {
  tookDigests_ = false;
  identity_ = identityKey();
  const auto& identity = identity_;
  if (!identity) return std::nullopt;
  // An unreadable or malformed identity record falls through to the content lookup rather than
  // failing.
  if (auto text = readSmallFile(directory_ / ("files-" + *identity))) {
    if (auto record = parseRecord(*text)) return record;
  }
  auto content = contentKey();
  if (!content) return std::nullopt;
  auto text = readSmallFile(directory_ / ("content-" + *content));
  if (!text) return std::nullopt;
  auto record = parseRecord(*text);
  // Known by its contents under another identity: known by this one from now on.
  if (record) writeAtomically(directory_ / ("files-" + *identity), *text);
  return record;
}

void SherpaProofCache::record(const SherpaProofRecord& verdict) {
  const std::string text = verdict.proven ? std::string(kProven) + "\n"
                                          : std::string(kRefused) + "\n" + verdict.problem + "\n";
  // The keys of the files as they were found, before the proof: a file changed meanwhile has
  // another identity and is proven again.
  if (!identity_) identity_ = identityKey();
  // Each write is separate; if the identity could not be taken, only the content record is
  // written.
  if (auto content = contentKey()) writeAtomically(directory_ / ("content-" + *content), text);
  if (identity_) writeAtomically(directory_ / ("files-" + *identity_), text);
}

}  // namespace quorvel::speech

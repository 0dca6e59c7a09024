/*
 * Takes SHA-256 digests through libcrypto's EVP functions, which are bound by name from
 * libcrypto.so.3 on first use. crypto() loads them once into a table kept for the life of the
 * process, whose error string says why loading failed. Sha256 checks that table and owns one EVP
 * context. It takes data through update and finishes with hexDigest, after which it refuses both.
 * sha256Hex and sha256OfFile wrap a Sha256 and turn any failure into an empty result with a
 * message.
 */
#include "caption_engine/base/sha256_digest.h"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "caption_engine/base/lazy_library.h"

namespace quorvel {

namespace {

// error is empty exactly when all six function pointers were bound.
struct Crypto {
  EVP_MD_CTX* (*EVP_MD_CTX_new)() = nullptr;
  void (*EVP_MD_CTX_free)(EVP_MD_CTX*) = nullptr;
  const EVP_MD* (*EVP_sha256)() = nullptr;
  int (*EVP_DigestInit_ex)(EVP_MD_CTX*, const EVP_MD*, ENGINE*) = nullptr;
  int (*EVP_DigestUpdate)(EVP_MD_CTX*, const void*, size_t) = nullptr;
  int (*EVP_DigestFinal_ex)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
  std::string error;
};

// Bound once for the life of the process and never destroyed: digests may be taken on threads
// that outlive static destruction.
const Crypto& crypto() {
  // The static's initializer runs once, even under concurrent first calls, so the library is
  // opened and bound a single time.
  static const Crypto* loaded = [] {
    auto* c = new Crypto;
    static auto* library = new LazyLibrary({"libcrypto.so.3"});
    // && stops at the first failure, leaving later pointers null. Sha256 refuses to construct
    // while error is set, so those pointers are never called.
    const bool ok = library->open() && library->bind(c->EVP_MD_CTX_new, "EVP_MD_CTX_new") &&
                    library->bind(c->EVP_MD_CTX_free, "EVP_MD_CTX_free") &&
                    library->bind(c->EVP_sha256, "EVP_sha256") &&
                    library->bind(c->EVP_DigestInit_ex, "EVP_DigestInit_ex") &&
                    library->bind(c->EVP_DigestUpdate, "EVP_DigestUpdate") &&
                    library->bind(c->EVP_DigestFinal_ex, "EVP_DigestFinal_ex");
    if (!ok) c->error = "libcrypto could not be loaded: " + library->error();
    return c;
  }();
  return *loaded;
}

}  // namespace

// ended marks that hexDigest has run, after which the context may be neither updated nor read
// again.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool ended = false;
};

bool Sha256::available(std::string* why) {
  const Crypto& c = crypto();
  // why is set to the empty string when all is well.
  if (why) *why = c.error;
  return c.error.empty();
}

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  const Crypto& c = crypto();
  if (!c.error.empty()) throw std::runtime_error(c.error);
  context_->ctx = c.EVP_MD_CTX_new();
  // A failed init frees the context here, because the destructor does not run when a constructor
  // throws.
  if (!context_->ctx || c.EVP_DigestInit_ex(context_->ctx, c.EVP_sha256(), nullptr) != 1) {
    if (context_->ctx) c.EVP_MD_CTX_free(context_->ctx);
    throw std::runtime_error("libcrypto could not start a SHA-256 digest");
  }
}

Sha256::~Sha256() {
  if (context_->ctx) crypto().EVP_MD_CTX_free(context_->ctx);
}

void Sha256::update(const void* data, size_t size) {
  if (context_->ended) throw std::logic_error("SHA-256 digest updated after it ended");
  // Zero-length updates skip the call, so a null pointer with size 0 is never passed on.
  if (size > 0 && crypto().EVP_DigestUpdate(context_->ctx, data, size) != 1) {
    throw std::runtime_error("libcrypto failed to digest the data");
  }
}

std::string Sha256::hexDigest() {
  if (context_->ended) throw std::logic_error("SHA-256 digest read twice");
  // Marked ended before the finish, so even a failed finish refuses a second read.
  context_->ended = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 yields 32 bytes, so any other length counts as failure.
  if (crypto().EVP_DigestFinal_ex(context_->ctx, digest, &length) != 1 || length != 32) {
    throw std::runtime_error("libcrypto failed to finish the digest");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5", 64
    // characters in all.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> sha256Hex(std::string_view data, std::string* error) {
  try {
    Sha256 digest;
    digest.update(data);
    return digest.hexDigest();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> sha256OfFile(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = "cannot read " + path.string();
    return std::nullopt;
  }
  try {
    Sha256 digest;
    std::vector<char> piece(1 << 16);
    // Reads 64 KiB at a time. The last read reaches end of file and fails, but gcount still
    // reports the partial piece, so it is hashed before the loop ends.
    while (in) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      const std::streamsize got = in.gcount();
      if (got > 0) digest.update(piece.data(), static_cast<size_t>(got));
    }
    // bad() tells a real read error apart from the normal end of file that stopped the loop.
    if (in.bad()) {
      if (error) *error = "reading " + path.string() + " failed";
      return std::nullopt;
    }
    return digest.hexDigest();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

}  // namespace quorvel

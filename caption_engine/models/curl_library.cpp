#include "caption_engine/models/curl_library.h"

#include "caption_engine/base/lazy_library.h"

namespace quorvel::models {

namespace {

struct LoadedCurl {
  CurlFunctions table;
  std::string error;
  LazyLibrary* library = nullptr;  // held here for the life of the process
};

// Made once and never destroyed: a download may run on a thread that outlives static destruction.
const LoadedCurl& loaded() {
  static const LoadedCurl& once = *[] {
    auto* made = new LoadedCurl;
    // The OpenSSL build first (the package's dependency), then the GnuTLS one, which has the same
    // interface.
    auto* library = made->library = new LazyLibrary({"libcurl.so.4", "libcurl-gnutls.so.4"});
    bool ok = library->open();
#define QUORVEL_CURL_BIND(name) ok = ok && library->bind(made->table.name, #name);
    QUORVEL_CURL_FUNCTIONS(QUORVEL_CURL_BIND)
#undef QUORVEL_CURL_BIND
    if (!ok) {
      made->error = "libcurl could not be loaded: " + library->error();
      return made;
    }
    if (made->table.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      made->error = "libcurl could not be initialised";
      return made;
    }
    const curl_version_info_data* info = made->table.curl_version_info(CURLVERSION_NOW);
    if (info && info->version) made->table.version = info->version;
    // The protocol lists as text (CURLOPT_PROTOCOLS_STR) came with 7.85, after
    // curl_multi_poll (7.66) and curl_multi_wakeup (7.68).
    if (!info || info->version_num < 0x075500) {
      made->error = "libcurl " + made->table.version + " is older than 7.85";
    }
    return made;
  }();
  return once;
}

}  // namespace

const CurlFunctions* loadCurl(std::string* error) {
  const LoadedCurl& l = loaded();
  if (l.error.empty()) return &l.table;
  if (error) *error = l.error;
  return nullptr;
}

}  // namespace quorvel::models

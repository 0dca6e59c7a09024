// The libcurl functions the downloader calls, looked up in libcurl the first time a download needs
// them rather than linked: libcurl and the TLS and protocol libraries it brings are loaded only by
// a process that downloads a model, never by a helper that only captions. curl_global_init runs
// once, when the library is loaded.
//
// The type-checking macros libcurl's header wraps around curl_easy_setopt and friends are turned
// off (they would rewrite calls through this table); pass each option the type its documentation
// names (long, curl_off_t, a pointer or a function pointer).
//
// Threads: any thread; the first call loads, later calls share the result.
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <string>

namespace quorvel::models {

#define QUORVEL_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_setopt)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_strerror)           \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_wakeup)            \
  X(curl_multi_info_read)         \
  X(curl_multi_strerror)          \
  X(curl_version_info)

struct CurlFunctions {
#define QUORVEL_CURL_FIELD(name) decltype(&::name) name = nullptr;
  QUORVEL_CURL_FUNCTIONS(QUORVEL_CURL_FIELD)
#undef QUORVEL_CURL_FIELD
  std::string version;  // "8.x.y", the loaded library's
};

// The functions, loading libcurl on the first call; nothing when it cannot be loaded or lacks a
// function, with the reason in `error` when one is given.
const CurlFunctions* loadCurl(std::string* error = nullptr);

}  // namespace quorvel::models

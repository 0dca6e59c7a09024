/*
 * Opens, exactly once, the first name that dlopen accepts, and records why none did. Symbol
 * lookups open the library on demand and record the first missing function in the same error
 * string.
 */
#include "caption_engine/base/lazy_library.h"

#include <dlfcn.h>

namespace quorvel {

LazyLibrary::LazyLibrary(std::vector<std::string> names) : names_(std::move(names)) {}

bool LazyLibrary::open() {
  std::call_once(opened_, [this] {
    std::string why;
    for (const std::string& name : names_) {
      // Symbols stay local to the library: nothing else in the process binds to them by accident.
      if ((handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL))) return;
      if (const char* e = dlerror()) why = e;
    }
    CaptionMutexLock lock(lock_);
    // Only the last dlerror message is kept. An empty list of names gets its own message.
    error_ = why.empty() ? std::string("no library name to open") : why;
  });
  return handle_ != nullptr;
}

std::string LazyLibrary::error() const {
  CaptionMutexLock lock(lock_);
  return error_;
}

void* LazyLibrary::symbol(const char* name) {
  if (!open()) return nullptr;
  void* found = dlsym(handle_, name);
  if (!found) {
    CaptionMutexLock lock(lock_);
    // Only the first error is kept, so a failed open's reason is never overwritten by a later
    // lookup.
    if (error_.empty()) error_ = std::string(names_.front()) + " has no function " + name;
  }
  return found;
}

}  // namespace quorvel

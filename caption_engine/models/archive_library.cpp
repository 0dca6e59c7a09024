#include "caption_engine/models/archive_library.h"

#include "caption_engine/base/lazy_library.h"

namespace quorvel::models {

namespace {

struct LoadedArchive {
  ArchiveFunctions table;
  std::string error;
  LazyLibrary* library = nullptr;  // held here for the life of the process
};

// Made once and never destroyed, like the other lazily loaded libraries.
const LoadedArchive& loaded() {
  static const LoadedArchive& once = *[] {
    auto* made = new LoadedArchive;
    auto* library = made->library = new LazyLibrary({"libarchive.so.13"});
    bool ok = library->open();
#define QUORVEL_ARCHIVE_BIND(name) ok = ok && library->bind(made->table.name, #name);
    QUORVEL_ARCHIVE_FUNCTIONS(QUORVEL_ARCHIVE_BIND)
#undef QUORVEL_ARCHIVE_BIND
    if (!ok) made->error = "libarchive could not be loaded: " + library->error();
    return made;
  }();
  return once;
}

}  // namespace

const ArchiveFunctions* loadArchive(std::string* error) {
  const LoadedArchive& l = loaded();
  if (l.error.empty()) return &l.table;
  if (error) *error = l.error;
  return nullptr;
}

}  // namespace quorvel::models

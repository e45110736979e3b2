// libarchive, loaded at the first extraction.
#include "realm/archive_api.h"

#include <optional>

#include "realm/library_api.h"

namespace portvane::realm {

// Each name in PORTVANE_ARCHIVE_FUNCTIONS is resolved as archive_<name>; the single Finish call
// returns any opening or resolving failure.
util::Result<ArchiveApi> loadArchiveApi(const char* soname) {
  LibraryLoader loader(soname);
  ArchiveApi api;
#define PORTVANE_ARCHIVE_RESOLVE(name) loader.Resolve(api.name, "archive_" #name);
  PORTVANE_ARCHIVE_FUNCTIONS(PORTVANE_ARCHIVE_RESOLVE)
#undef PORTVANE_ARCHIVE_RESOLVE
  if (auto loaded = loader.Finish(); !loaded) return util::Fail(loaded.error());
  return api;
}

util::Result<const ArchiveApi*> archiveApi() {
  // Caches the result, failure included, so the library is opened at most once and a failed load
  // is never retried.
  static std::optional<util::Result<ArchiveApi>> loaded;
  if (!loaded) loaded = loadArchiveApi(kArchiveSoname);
  if (!*loaded) return util::Fail(loaded->error());
  return &**loaded;
}

}  // namespace portvane::realm

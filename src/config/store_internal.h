// Module-private pieces of the store, shared with rendering and tests.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// Fills version, default listen host and log level, and each rule's empty ID
// and listen host.
void normalize(Config& config);

// Creates `path` and any missing parents with `perm`; an existing directory
// is success. Fails with the system's "mkdir <path>: ..." error.
util::Result<> mkdirAll(const std::string& path, mode_t perm);

// Replaces `path` atomically: "<base>.tmp.<random>" created exclusively in the
// target's directory, written, chmod'ed to `perm`, synced, renamed, and the
// directory synced so that the replacement survives a power loss.
util::Result<> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm);

// The store document (without the final line feed), and its parser (the
// reading rules of the store file, no normalisation; the error is the
// reader's own description).
std::string encodeStore(const Config& config);
util::Result<Config> parseStore(std::string_view bytes);

// The JSON text with invalid UTF-8 inside strings replaced by U+FFFD and
// unpaired surrogate escapes by "\ufffd"; nothing when no change is needed.
std::optional<std::string> mendJsonStrings(std::string_view json);

}  // namespace portvane::config

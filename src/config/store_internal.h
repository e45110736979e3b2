// Module-private pieces of the store, shared with rendering and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// Fills version, default listen host and log level, and each rule's empty ID
// and listen host.
void normalize(Config& config);

// The store document (without the final line feed), and its parser (the
// reading rules of the store file, no normalisation; the error is the
// reader's own description).
std::string encodeStore(const Config& config);
util::Result<Config> parseStore(std::string_view bytes);

// The JSON text with invalid UTF-8 inside strings replaced by U+FFFD and
// unpaired surrogate escapes by "\ufffd"; nothing when no change is needed.
std::optional<std::string> mendJsonStrings(std::string_view json);

}  // namespace portvane::config

// Module-private pieces of the store, shared with rendering and tests.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"

namespace portvane::config {

// Fills version, default listen host and log level, and each rule's empty ID
// and listen host.
void normalize(Config& config);

// The store document (without the final line feed, store_json_write.cpp),
// and its parser (the reading rules of the store file, no normalisation; the
// error is the reader's own description; store_json_parse.cpp).
std::string encodeStore(const Config& config);
util::Result<Config> parseStore(std::string_view bytes);

// The JSON text with invalid UTF-8 inside strings replaced by U+FFFD and
// unpaired surrogate escapes by "\ufffd"; nothing when no change is needed.
std::optional<std::string> mendJsonStrings(std::string_view json);

// One reading of a JSON text into the store's records through the field
// tables (store_json_read.cpp), without the checks on the file as a whole
// that parseStore makes (store_json_parse.cpp). In a second reading,
// `written_numbers` are the numbers that the text's markers stand for, in
// order.
struct JsonReading {
  std::optional<Config> config;  // when the reading succeeded
  std::string error;             // otherwise
  // Where the JSON reader itself stopped, if it did, after reading what (in
  // its own form), and whether at a number beyond the range of a double.
  std::optional<size_t> stopped_at;
  std::string stopped_after;
  bool overflowed = false;
};
JsonReading readStoreJson(std::string_view json, size_t rule_capacity,
                          std::span<const std::string_view> written_numbers = {});

}  // namespace portvane::config

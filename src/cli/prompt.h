// The question-and-answer steps of edit and uninstall.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// Writes the prompt, reads one line: the trimmed answer, or `default_text`
// for an empty one. The end of the input answers with what came before it.
util::Result<std::string> promptString(util::LineReader& in, util::Writer& out,
                                       std::string_view prompt, std::string_view default_text);
// promptString with the default port's digits, then parsePort.
util::Result<int64_t> promptPort(util::LineReader& in, util::Writer& out, std::string_view prompt,
                                 int64_t default_port);
// True for a complete line that reads y or yes in any letter case.
bool askYesNo(util::LineReader& in, util::Writer& out, std::string_view question);

}  // namespace portvane::cli

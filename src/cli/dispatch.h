// Command dispatch and the help text.
#pragma once

#include <string_view>

#include "cli/words.h"
#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// Picks the handler by the first word, or the menu for no word; returns the
// handler's result unchanged or "未知命令：%s，运行 portvane help 查看用法".
util::Result<> Run(const util::Context& ctx, std::string_view argv0, Words words, util::Reader& in,
                   util::Writer& out);
// The usage text with the base name of `argv0`; a failed write is ignored.
void printHelp(std::string_view argv0, util::Writer& out);

}  // namespace portvane::cli

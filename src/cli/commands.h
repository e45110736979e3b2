// Command dispatch, help and the command handlers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

using Words = std::span<const std::string>;

// Picks the handler by the first word, or the menu for no word.
util::Result<> Run(std::string_view argv0, Words words, util::Reader& in, util::Writer& out);
// Writes the usage lines with the base name of argv0 in place of the tool's name, so a link of
// another name documents itself; a failed write is ignored, which is why nothing is returned.
void printHelp(std::string_view argv0, util::Writer& out);

// Shared steps of the handlers.
util::Result<config::Config> loadStore();
// Writes JSON when as_json is set, otherwise the aligned table, or a one-line notice when there
// are no rules; the result is that of the first failing write or of the last one.
util::Result<> printRules(bool as_json, util::Writer& out, const config::Config& config);
util::Result<int64_t> parsePort(std::string_view text);
util::Result<> saveRenderRestart(config::Config& config);
util::Result<std::string> promptString(util::LineReader& in, util::Writer& out,
                                       std::string_view prompt, std::string_view default_text);
util::Result<int64_t> promptPort(util::LineReader& in, util::Writer& out, std::string_view prompt,
                                 int64_t default_port);
bool askYesNo(util::LineReader& in, util::Writer& out, std::string_view question);

// Handlers.
util::Result<> cmdList(Words args, util::Writer& out);
// Args are the words after the command word, which dispatch strips before calling.
util::Result<> cmdAdd(Words args, util::Writer& out);
util::Result<> cmdDel(Words args, util::Writer& out);
util::Result<> cmdEdit(Words args, util::Reader& in, util::Writer& out);
// One handler serves both commands: dispatch passes true for enable and false for disable.
util::Result<> cmdSetEnabled(Words args, bool enable, util::Writer& out);
util::Result<> cmdStatus(util::Writer& out);
util::Result<> cmdRestart(util::Writer& out);
// The usage text names realm, self or all as the argument.
util::Result<> cmdUpdate(Words args, util::Writer& out);
util::Result<> cmdUninstall(util::Reader& in, util::Writer& out);

}  // namespace portvane::cli

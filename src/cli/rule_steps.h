// The steps every rule command shares: port parsing, loading the store (with
// or without the writers' lock) and the final save, render and restart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/lock.h"
#include "config/store.h"
#include "util/context.h"
#include "util/error.h"

namespace portvane::cli {

// A rule field as it is printed: control characters (C0, DEL, C1) written as
// escapes, so that a hand-edited store cannot drive the operator's terminal;
// printable text, Chinese included, byte for byte.
std::string shownField(std::string_view field);

// A port typed by the operator: trimmed, an optional sign and decimal
// digits, then 1..65535. "端口 %q 不合法" or ValidatePort's message.
util::Result<int64_t> parsePort(std::string_view text);

// Creates the configuration directory and the default store when missing,
// then loads the store. Takes no lock: it never writes over a store.
util::Result<config::Config> loadStore(const util::Context& ctx);

// The store loaded under the writers' lock, which lives as long as this
// value: from before the load until realm has been restarted.
struct Locked {
  config::StoreLock lock;
  config::Config config;
};
util::Result<Locked> lockAndLoad(const util::Context& ctx,
                                 config::LockUse use = config::LockUse::kWrite);

// Saves the store, renders realm's configuration ("生成 realm 配置失败：%w")
// and restarts the service ("realm 配置已保存，但重启服务失败：%w"). The store
// is written first and is not rolled back when a later step fails.
util::Result<> saveRenderRestart(const util::Context& ctx, config::Config& config);

}  // namespace portvane::cli

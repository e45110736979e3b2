// The steps every rule command shares.
#include "cli/rule_steps.h"

#include <fmt/format.h>

#include "config/render.h"
#include "config/validate.h"
#include "realm/service.h"
#include "util/text.h"

namespace portvane::cli {

namespace {

// A decimal integer with an optional sign; false on anything else or when it
// does not fit a signed 64-bit integer.
bool parseDecimal(std::string_view text, int64_t& value) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

std::string shownField(std::string_view field) {
  return util::ForTerminal(field, util::TerminalEscape::kControls);
}

util::Result<int64_t> parsePort(std::string_view text) {
  int64_t port = 0;
  if (!parseDecimal(util::TrimView(text), port)) {
    return util::Fail(fmt::format("端口 {} 不合法", util::Quote(text)));
  }
  if (auto valid = config::ValidatePort(port); !valid) return util::Fail(valid.error());
  return port;
}

util::Result<config::Config> loadStore(const util::Context& ctx) {
  if (auto ensured = config::EnsureStore(ctx.paths); !ensured) return util::Fail(ensured.error());
  return config::Load(ctx.paths.store);
}

util::Result<Locked> lockAndLoad(const util::Context& ctx, config::LockUse use) {
  // Two runs at the same moment apply their changes one after the other
  // instead of the later write silently dropping the earlier one.
  auto lock = config::LockStore(ctx.paths.store, use, ctx.notices);
  if (!lock) return util::Fail(lock.error());
  auto config = loadStore(ctx);
  if (!config) return util::Fail(config.error());
  return Locked{std::move(*lock), std::move(*config)};
}

util::Result<> saveRenderRestart(const util::Context& ctx, config::Config& config) {
  // The store is the source of truth and is written first; it is not rolled
  // back when rendering or the restart fails, and the next change renders
  // again from the whole store.
  if (auto saved = config::Save(ctx.paths.store, config); !saved) return saved;
  if (auto rendered = config::RenderToFile(ctx.paths.render, config); !rendered) {
    return util::Fail(util::Error::Wrap("生成 realm 配置失败：%w", rendered.error()));
  }
  if (auto restarted = realm::Restart(ctx.runner); !restarted) {
    return util::Fail(util::Error::Wrap("realm 配置已保存，但重启服务失败：%w", restarted.error()));
  }
  return {};
}

}  // namespace portvane::cli

// The commands that act on the realm service as a whole: status, restart, update.
#include "cli/service_commands.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/rule_steps.h"
#include "config/render.h"
#include "config/store.h"
#include "realm/download.h"
#include "realm/service.h"
#include "util/io.h"
#include "util/root.h"

namespace portvane::cli {

util::Result<> cmdStatus(const util::Context& ctx, util::Writer& out) {
  // Status is read-only and open to any user: the store is only loaded, never
  // created, and a store that cannot be loaded simply counts as empty.
  int64_t count = 0;
  if (auto loaded = config::Load(ctx.paths.store)) {
    count = static_cast<int64_t>(config::RulesOf(*loaded).size());
  }
  for (const auto& line : realm::StatusLines(ctx.paths, ctx.runner, count)) {
    util::WriteIgnore(out, line + "\n");
  }
  return {};
}

util::Result<> cmdRestart(const util::Context& ctx, util::Writer& out) {
  if (auto ok = util::RequireRoot(ctx.euid); !ok) return ok;
  // The lock spans loading, rendering and the restart, so a rule change that
  // runs at the same moment cannot slip between what we render and what
  // realm is restarted with. restart only reads the store, so a store on a
  // read-only file system does not stop it.
  auto locked = lockAndLoad(ctx, config::LockUse::kRead);
  if (!locked) return util::Fail(locked.error());
  if (auto ok = config::RenderToFile(ctx.paths.render, locked->config); !ok) return ok;
  if (auto ok = realm::Restart(ctx.runner); !ok) return ok;
  util::WriteIgnore(out, "realm 配置已重新生成，服务已重启。\n");
  return {};
}

util::Result<> cmdUpdate(const util::Context& ctx, Words args, util::Writer& out) {
  const std::string_view target = args.empty() ? std::string_view("realm") : args[0];
  // The target is judged before the root check, so a mistyped word gets its
  // own answer whoever runs it.
  if (target == "self") return util::Fail("portvane self update 尚未配置发布地址");
  if (target != "realm" && target != "all") {
    return util::Fail("用法：portvane update [realm|self|all]");
  }
  if (auto ok = util::RequireRoot(ctx.euid); !ok) return ok;
  util::WriteIgnore(out, fmt::format("开始更新 realm 到 {}...\n", realm::RealmVersion()));
  // A progress line redraws itself with carriage returns; in a pipe or a file
  // that would only be noise, so it is shown on a terminal alone.
  util::Writer* progress = util::IsTerminal(out) ? &out : nullptr;
  if (auto ok = realm::InstallOrUpdateRealm(ctx.paths, ctx.runner, progress); !ok) return ok;
  if (auto ok = realm::Restart(ctx.runner); !ok) return ok;
  util::WriteIgnore(out, "realm 已更新并重启。\n");
  if (target == "all") util::WriteIgnore(out, "portvane self update 尚未配置发布地址，已跳过。\n");
  return {};
}

}  // namespace portvane::cli

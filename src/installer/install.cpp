// The first-time installation flow: from a bare systemd host to a running,
// managed realm service.
#include "installer/install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>

#include "config/lock.h"
#include "config/render.h"
#include "config/store.h"
#include "realm/download.h"
#include "realm/service.h"
#include "util/file.h"
#include "util/root.h"

namespace portvane::installer {

util::Result<> Install(const util::Context& ctx, util::Writer& out) {
  const util::Paths& paths = ctx.paths;
  if (auto ok = util::RequireRoot(ctx.euid); !ok) return ok;
  if (auto ok = realm::CheckLinuxSystemd(paths, ctx.runner); !ok) return ok;

  if (auto ok = util::MakeDirs(paths.etc_dir, 0755); !ok) {
    return util::Fail(
        util::Error::Wrap(fmt::format("创建 {} 失败：%w", paths.etc_dir), ok.error()));
  }

  // An existing realm is kept whatever its version: replacing it is update's job.
  if (!realm::RealmExists(paths.realm_bin)) {
    util::WriteIgnore(out, "未检测到 realm，开始下载安装...\n");
    util::Writer* progress = util::IsTerminal(out) ? &out : nullptr;
    if (auto ok = realm::InstallOrUpdateRealm(paths, ctx.runner, progress); !ok) return ok;
    util::WriteIgnore(out, fmt::format("realm 已安装到 {}\n", paths.realm_bin));
  }

  // Held through the service steps, so that a rule change running at the same
  // time cannot render between our rendering and the start of the service.
  // A re-run over an existing store only reads it, and may go on without the
  // lock where the store lives on a read-only file system.
  struct stat st {};
  const auto use =
      ::stat(paths.store.c_str(), &st) == 0 ? config::LockUse::kRead : config::LockUse::kWrite;
  auto lock = config::LockStore(paths.store, use, ctx.notices);
  if (!lock) return util::Fail(lock.error());
  if (auto ok = config::EnsureStore(paths); !ok) return ok;
  auto loaded = config::Load(paths.store);
  if (!loaded) return util::Fail(loaded.error());
  // Rendering normalises the rules in place; the hints below read only the
  // enabled flags and listen ports, which it leaves alone.
  if (auto ok = config::RenderToFile(paths.render, *loaded); !ok) {
    return util::Fail(util::Error::Wrap("生成 realm 配置失败：%w", ok.error()));
  }
  if (auto ok = realm::WriteService(paths); !ok) {
    return util::Fail(util::Error::Wrap("写入 systemd 服务失败：%w", ok.error()));
  }
  if (auto ok = realm::DaemonReload(ctx.runner); !ok) return ok;
  // enable --now starts a stopped service but leaves a running one alone:
  // re-running install never interrupts the relay. With no enabled rule the
  // unit's start condition fails and the unit stays enabled and inactive.
  if (auto ok = realm::EnableNow(ctx.runner); !ok) return ok;

  util::WriteIgnore(out,
                    fmt::format("portvane 安装完成。\nrealm 路径：{}\n配置源：{}\nrealm 配置：{}\n",
                                paths.realm_bin, paths.store, paths.render));
  DetectFirewallHints(ctx.runner, *loaded, out);
  return {};
}

}  // namespace portvane::installer

// The first-time installation flow: from a bare systemd host to a running,
// managed realm service.
#include "installer/install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "config/render.h"
#include "config/store.h"
#include "realm/download.h"
#include "realm/paths.h"
#include "realm/service.h"
#include "util/exec.h"
#include "util/path.h"

namespace portvane::installer {

namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with 0755 for every directory it creates; an existing directory
// (also one created concurrently) is success.
util::Result<> makeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, ENOTDIR));
  }
  const std::string parent = util::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto ok = makeDirs(parent); !ok) return ok;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    if (isDir(path)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, err));
  }
  return {};
}

}  // namespace

util::Result<> Install(util::Writer& out) {
  if (auto ok = util::RequireRoot(); !ok) return ok;
  if (auto ok = realm::CheckLinuxSystemd(); !ok) return ok;

  const std::string etc_dir = config::EtcDir();
  if (auto ok = makeDirs(etc_dir); !ok) {
    return util::Fail(util::Error::Wrap(fmt::format("创建 {} 失败：%w", etc_dir), ok.error()));
  }

  // An existing realm is kept whatever its version: replacing it is update's job.
  if (!realm::RealmExists()) {
    util::WriteIgnore(out, "未检测到 realm，开始下载安装...\n");
    util::Writer* progress = util::IsTerminal(out) ? &out : nullptr;
    if (auto ok = realm::InstallOrUpdateRealm(progress); !ok) return ok;
    util::WriteIgnore(out, fmt::format("realm 已安装到 {}\n", realm::RealmBin()));
  }

  // Held through the service steps, so that a rule change running at the same
  // time cannot render between our rendering and the start of the service.
  auto lock = config::LockStore();
  if (!lock) return util::Fail(lock.error());
  if (auto ok = config::EnsureStore(); !ok) return ok;
  auto loaded = config::Load();
  if (!loaded) return util::Fail(loaded.error());
  // Rendering normalises the rules in place; the hints below read only the
  // enabled flags and listen ports, which it leaves alone.
  if (auto ok = config::RenderToFile(*loaded); !ok) {
    return util::Fail(util::Error::Wrap("生成 realm 配置失败：%w", ok.error()));
  }
  if (auto ok = realm::WriteService(); !ok) {
    return util::Fail(util::Error::Wrap("写入 systemd 服务失败：%w", ok.error()));
  }
  if (auto ok = realm::DaemonReload(); !ok) return ok;
  // enable --now starts a stopped service but leaves a running one alone:
  // re-running install never interrupts the relay.
  if (auto ok = realm::EnableNow(); !ok) return ok;

  util::WriteIgnore(out,
                    fmt::format("portvane 安装完成。\nrealm 路径：{}\n配置源：{}\nrealm 配置：{}\n",
                                realm::RealmBin(), config::StorePath(), config::RenderPath()));
  DetectFirewallHints(*loaded, out);
  return {};
}

}  // namespace portvane::installer

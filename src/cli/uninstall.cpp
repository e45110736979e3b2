// The uninstall command.
#include "cli/uninstall.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/prompt.h"
#include "realm/service.h"
#include "util/file.h"
#include "util/io.h"
#include "util/root.h"

namespace portvane::cli {

namespace {

std::string question(const std::string& path) { return fmt::format("是否删除 {} [y/N]: ", path); }

}  // namespace

util::Result<> cmdUninstall(const util::Context& ctx, util::Reader& in, util::Writer& out) {
  if (auto ok = util::RequireRoot(ctx.euid); !ok) return ok;
  const util::Paths& paths = ctx.paths;
  // The service may be missing or half installed; taking it down is best
  // effort, only the unit file removal decides whether we go on.
  (void)realm::Stop(ctx.runner);
  (void)realm::Disable(ctx.runner);
  const std::string& unit = paths.service;
  if (::unlink(unit.c_str()) != 0) {
    // A unit that is already gone is what we want; anything else (a
    // directory in its place, a read-only /etc) must not pass silently.
    const int err = errno;
    if (err != ENOENT) {
      return util::Fail(
          util::Error::Wrap("删除服务文件失败：%w", util::Error::Sys("remove", unit, err)));
    }
  }
  (void)realm::DaemonReload(ctx.runner);

  // One reader for all three answers (and the menu's own one when called from
  // the menu), so answers typed or piped ahead are not lost.
  std::unique_ptr<util::LineReader> owned;
  util::LineReader& reader = util::UseLineReader(in, owned);
  // Each removal follows its own yes at once; what it comes to is not
  // reported (a path that is already gone is what was asked for).
  if (askYesNo(reader, out, question(paths.realm_bin))) std::remove(paths.realm_bin.c_str());
  if (askYesNo(reader, out, question(paths.etc_dir))) util::RemoveTree(paths.etc_dir);
  if (askYesNo(reader, out, question(paths.portvane_bin))) std::remove(paths.portvane_bin.c_str());
  util::WriteIgnore(out, "卸载完成。\n");
  return {};
}

}  // namespace portvane::cli

// The uninstall command and its yes/no question.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "cli/commands.h"
#include "config/store.h"
#include "realm/paths.h"
#include "realm/service.h"
#include "util/exec.h"
#include "util/io.h"
#include "util/text.h"

namespace portvane::cli {

bool askYesNo(util::LineReader& in, util::Writer& out, std::string_view question) {
  util::WriteIgnore(out, question);
  auto line = in.ReadLine();
  // Only a finished line counts as an answer: an interrupted "y" at the end
  // of the input must not delete anything.
  if (!line || line->eof) return false;
  const std::string answer = util::ToLower(util::Trim(line->text));
  return answer == "y" || answer == "yes";
}

namespace {

std::string question(const std::string& path) { return fmt::format("是否删除 {} [y/N]: ", path); }

}  // namespace

util::Result<> cmdUninstall(util::Reader& in, util::Writer& out) {
  if (auto ok = util::RequireRoot(); !ok) return ok;
  // The service may be missing or half installed; taking it down is best
  // effort, only the unit file removal decides whether we go on.
  (void)realm::Stop();
  (void)realm::Disable();
  const std::string unit = realm::ServicePath();
  if (::unlink(unit.c_str()) != 0) {
    // A unit that is already gone is what we want; anything else (a
    // directory in its place, a read-only /etc) must not pass silently.
    const int err = errno;
    if (err != ENOENT) {
      return util::Fail(
          util::Error::Wrap("删除服务文件失败：%w", util::Error::Sys("remove", unit, err)));
    }
  }
  (void)realm::DaemonReload();

  // One reader for all three answers (and the menu's own one when called from
  // the menu), so answers typed or piped ahead are not lost.
  std::unique_ptr<util::LineReader> owned;
  util::LineReader& reader = util::UseLineReader(in, owned);
  std::error_code ignored;
  const std::string realm_bin = realm::RealmBin();
  if (askYesNo(reader, out, question(realm_bin))) std::filesystem::remove(realm_bin, ignored);
  const std::string etc_dir = config::EtcDir();
  if (askYesNo(reader, out, question(etc_dir))) std::filesystem::remove_all(etc_dir, ignored);
  const std::string portvane_bin = realm::PortvaneBin();
  if (askYesNo(reader, out, question(portvane_bin))) {
    std::filesystem::remove(portvane_bin, ignored);
  }
  util::WriteIgnore(out, "卸载完成。\n");
  return {};
}

}  // namespace portvane::cli

// The realm systemd unit, the systemctl operations and the status lines.
#include "realm/service.h"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/text.h"

namespace portvane::realm {

namespace {

constexpr std::string_view kUnitHead =
    "[Unit]\n"
    "Description=Realm Port Forwarding Service\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecCondition=/bin/grep -qxF [[endpoints]] ";
constexpr std::string_view kExecStart = "\nExecStart=";
constexpr std::string_view kUnitTail =
    "\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "LimitNOFILE=1048576\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool isAsciiControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that systemd reads specially on an ExecStart= line: it splits
// at white space, unquotes, unescapes, and expands "%" specifiers and "$"
// variables.
bool needsUnitQuoting(std::string_view path) {
  if (path.empty() || path == ";") return true;
  for (char c : path) {
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        isAsciiControl(static_cast<unsigned char>(c))) {
      return true;
    }
  }
  return false;
}

// In a quoted word systemd undoes C escapes, byte by byte, and expands "%"
// specifiers everywhere and "$" variables in the arguments only, never in the
// executable path. So the quote, the backslash and the controls are escaped
// (\n and \t by letter, the rest as \xNN), "%" is doubled, and "$" is
// doubled in arguments and kept single in the executable. A path is bytes to
// systemd, not text: bytes of 0x80 and up, valid UTF-8 or not, go out
// unchanged so that the word names exactly the file that exists.
struct UnitWordPolicy {
  bool executable;
  bool Keeps(util::Rune r) const {
    if (!r.valid || r.cp >= 0x80) return true;
    if (r.cp == U'$') return executable;
    return !isAsciiControl(static_cast<unsigned char>(r.cp)) && r.cp != U'"' && r.cp != U'\\' &&
           r.cp != U'%';
  }
  void Escape(std::string& out, util::Rune r, unsigned char) const {
    if (r.cp == U'%' || r.cp == U'$') {
      out.append(2, static_cast<char>(r.cp));
    } else if (!util::AppendLetterEscape(out, r.cp, "\"\\nt")) {
      util::AppendHexEscape(out, "\\x", r.cp, 2);
    }
  }
};

// One word of the ExecStart= line standing for exactly `path`. Plain paths
// (the defaults among them) are written as they are; any other one goes in
// double quotes.
std::string unitWord(std::string_view path, bool executable) {
  if (!needsUnitQuoting(path)) return std::string(path);
  std::string word = "\"";
  util::AppendEscaped(word, path, UnitWordPolicy{executable});
  word += '"';
  return word;
}

// A probe's answer for the status lines: its output when it succeeds, else
// the detail of the failure ("inactive" from a stopped unit's is-active, or
// the reason a program could not be started).
std::string commandValue(util::Runner& runner, std::string_view program,
                         const std::vector<std::string>& args) {
  util::RunResult run = runner.Run(program, args);
  if (run.ok()) return run.out;
  return util::Trim(run.Detail());
}

}  // namespace

util::Result<> CheckLinuxSystemd(const util::Paths& paths, util::Runner& runner) {
  if (!runner.Exists("systemctl")) return util::Fail("未找到 systemctl，请在 systemd 系统上运行");
  // systemd creates this at boot; any kind of file there will do.
  struct stat st;
  if (stat(paths.systemd_marker.c_str(), &st) != 0) {
    return util::Fail("未检测到正在运行的 systemd");
  }
  return {};
}

std::string ServiceContent(const util::Paths& paths) {
  std::string text(kUnitHead);
  // realm exits at once without an endpoint, and systemd would restart it
  // every few seconds for ever while reporting the restart as a success.
  // With no enabled rule, the condition skips the start instead: the unit
  // stays enabled and inactive until a rendering with an endpoint restarts
  // it. systemd before 243 ignores the line and behaves as before.
  text += unitWord(paths.render, false);
  text += kExecStart;
  text += unitWord(paths.realm_bin, true);
  text += " -c ";
  text += unitWord(paths.render, false);
  text += kUnitTail;
  return text;
}

util::Result<> WriteService(const util::Paths& paths) {
  // Through a temporary file and a rename: a unit truncated by a kill half
  // way would keep realm from starting at the next boot.
  return util::WriteFileAtomic(paths.service, ServiceContent(paths), 0644,
                               /*make_parent=*/false);
}

util::Result<> DaemonReload(util::Runner& runner) {
  return runner.Check("systemctl", {"daemon-reload"});
}
util::Result<> EnableNow(util::Runner& runner) {
  return runner.Check("systemctl", {"enable", "--now", "realm"});
}
util::Result<> Restart(util::Runner& runner) {
  return runner.Check("systemctl", {"restart", "realm"});
}
util::Result<> Stop(util::Runner& runner) { return runner.Check("systemctl", {"stop", "realm"}); }
util::Result<> Disable(util::Runner& runner) {
  return runner.Check("systemctl", {"disable", "realm"});
}

std::vector<std::string> StatusLines(const util::Paths& paths, util::Runner& runner,
                                     int64_t rule_count) {
  std::string active = commandValue(runner, "systemctl", {"is-active", "realm"});
  std::string enabled = commandValue(runner, "systemctl", {"is-enabled", "realm"});
  std::vector<std::string> lines = {
      "realm 服务：" + active,
      "开机自启：" + enabled,
      "realm 路径：" + paths.realm_bin,
      "配置文件：" + paths.render,
      "规则数量：" + std::to_string(rule_count),
  };
  std::string journal =
      commandValue(runner, "journalctl", {"-u", "realm", "-n", "20", "--no-pager"});
  if (!journal.empty()) {
    lines.emplace_back();
    lines.emplace_back("最近日志：");
    lines.push_back(std::move(journal));
  }
  return lines;
}

}  // namespace portvane::realm

// The realm systemd unit, the systemctl operations and the status lines.
#include "realm/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "realm/paths.h"
#include "util/exec.h"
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

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that systemd reads specially on an ExecStart= line: it splits
// at white space, unquotes, unescapes, and expands "%" specifiers and "$"
// variables.
bool needsUnitQuoting(std::string_view path) {
  if (path.empty() || path == ";") return true;
  for (char c : path) {
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' || c == '$' ||
        isControl(static_cast<unsigned char>(c))) {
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
    return !isControl(static_cast<unsigned char>(r.cp)) && r.cp != U'"' && r.cp != U'\\' &&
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
// the detail of the runner's error ("inactive" from a stopped unit's
// is-active, or the reason a program could not be started).
std::string commandValue(std::string_view program, const std::vector<std::string>& args) {
  util::CommandResult run = util::RunCommand(program, args);
  if (!run.error) return run.out;
  const std::string& text = run.error->text();
  constexpr std::string_view kMarker = "失败：";
  size_t at = text.find(kMarker);
  if (at == std::string::npos) return text;
  return util::Trim(std::string_view(text).substr(at + kMarker.size()));
}

util::Result<> systemctl(std::vector<std::string> args) {
  util::CommandResult run = util::RunCommand("systemctl", args);
  if (run.error) return util::Fail(*run.error);
  return {};
}

}  // namespace

util::Result<> CheckLinuxSystemd() {
  if (!util::CommandExists("systemctl")) {
    return util::Fail("未找到 systemctl，请在 systemd 系统上运行");
  }
  // systemd creates this at boot; any kind of file there will do.
  struct stat st;
  if (stat("/run/systemd/system", &st) != 0) return util::Fail("未检测到正在运行的 systemd");
  return {};
}

std::string ServiceContent() {
  std::string text(kUnitHead);
  // realm exits at once without an endpoint, and systemd would restart it
  // every few seconds for ever while reporting the restart as a success.
  // With no enabled rule, the condition skips the start instead: the unit
  // stays enabled and inactive until a rendering with an endpoint restarts
  // it. systemd before 243 ignores the line and behaves as before.
  text += unitWord(config::RenderPath(), false);
  text += kExecStart;
  text += unitWord(RealmBin(), true);
  text += " -c ";
  text += unitWord(config::RenderPath(), false);
  text += kUnitTail;
  return text;
}

// Written in place rather than through a rename so that an existing unit
// keeps its owner and permission bits.
util::Result<> WriteService() {
  const std::string path = ServicePath();
  const std::string text = ServiceContent();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return util::Fail(util::Error::Sys("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return util::Fail(util::Error::Sys("close", path, errno));
  return {};
}

util::Result<> DaemonReload() { return systemctl({"daemon-reload"}); }
util::Result<> EnableNow() { return systemctl({"enable", "--now", "realm"}); }
util::Result<> Restart() { return systemctl({"restart", "realm"}); }
util::Result<> Stop() { return systemctl({"stop", "realm"}); }
util::Result<> Disable() { return systemctl({"disable", "realm"}); }

std::vector<std::string> StatusLines(int64_t rule_count) {
  std::string active = commandValue("systemctl", {"is-active", "realm"});
  std::string enabled = commandValue("systemctl", {"is-enabled", "realm"});
  std::vector<std::string> lines = {
      "realm 服务：" + active,
      "开机自启：" + enabled,
      "realm 路径：" + RealmBin(),
      "配置文件：" + config::RenderPath(),
      "规则数量：" + std::to_string(rule_count),
  };
  std::string journal = commandValue("journalctl", {"-u", "realm", "-n", "20", "--no-pager"});
  if (!journal.empty()) {
    lines.emplace_back();
    lines.emplace_back("最近日志：");
    lines.push_back(std::move(journal));
  }
  return lines;
}

}  // namespace portvane::realm

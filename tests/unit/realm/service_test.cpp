// Tests of the realm unit text and file, the systemctl operations and the
// status lines, with recording fakes of systemctl and journalctl on PATH.
#include "realm/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/exec.h"

namespace portvane::realm {
namespace {

using Lines = std::vector<std::string>;

// PATH is in the list so SetUp can narrow it to the temporary bin/ and TearDown can restore it;
// SYSTEMD_LOG_LEVEL is saved because one test sets it around a systemd-analyze run.
const char* const kServiceVars[] = {"PATH",
                                    "PORTVANE_BIN_DIR",
                                    "PORTVANE_REALM_BIN",
                                    "PORTVANE_ETC_DIR",
                                    "PORTVANE_STORE_PATH",
                                    "PORTVANE_RENDER_PATH",
                                    "PORTVANE_SERVICE_PATH",
                                    "SYSTEMD_LOG_LEVEL"};

// A temporary directory whose bin/ is the whole PATH; every variable that
// the operations read is saved, cleared and restored.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl names the created directory afterwards; a
    // failure stops SetUp through the ASSERT.
    char tmpl[] = "/tmp/portvane-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/bin");
    // Each variable is cleared after saving, so every test starts from the built-in defaults
    // whatever the runner's environment holds, and then sets only what it needs.
    for (const char* name : kServiceVars) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    // With PATH holding only the temporary bin/, a command that has no fake there is not found,
    // which the tests use to produce the "executable file not found" errors.
    setenv("PATH", (dir_ + "/bin").c_str(), 1);
  }
  // Variables are restored before the directory goes; remove_all also deletes the fakes and their
  // calls- records.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kServiceVars[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kServiceVars[i]);
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // A fake that appends its arguments to Calls(name), then runs `body`.
  void Fake(const std::string& name, const std::string& body) {
    // Writing to the same path replaces an earlier fake, so a test can change a fake's behaviour
    // between calls; the calls-<name> record sits beside bin/ and is appended to, never reset
    // here.
    std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> " << dir_ << "/calls-" << name << "\n"
                        << body << "\n";
    // Mode 0755 makes the script executable, so a PATH lookup can run it.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // When the fake never ran the record file is missing, the stream copies nothing and Calls
  // returns "".
  std::string Calls(const std::string& name) const { return Read(dir_ + "/calls-" + name); }
  static std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string dir_;

 private:
  std::vector<std::optional<std::string>> saved_;
};

// kHead and kTail are the fixed parts of the unit; expected texts are assembled as kHead +
// Condition + ExecStart + kTail, so only the quoted paths differ between cases.
constexpr const char* kHead =
    "[Unit]\nDescription=Realm Port Forwarding Service\nAfter=network-online.target\n"
    "Wants=network-online.target\n\n[Service]\nType=simple\n";
// The ExecCondition line for a configuration path as the unit writes it.
std::string Condition(const std::string& render_word) {
  // grep -q prints nothing, -x matches whole lines only and -F takes "[[endpoints]]" literally
  // rather than as a bracket expression; render_word must already carry the unit's quoting.
  return "ExecCondition=/bin/grep -qxF [[endpoints]] " + render_word + "\n";
}
constexpr const char* kTail =
    "Restart=always\nRestartSec=3\nLimitNOFILE=1048576\n\n[Install]\nWantedBy=multi-user.target\n";

// The default unit uses bin dir /usr/local/bin and configuration /etc/realm/config.toml in both
// the condition and ExecStart.
TEST_F(ServiceTest, DefaultUnitText) {
  EXPECT_EQ(ServiceContent(),
            "[Unit]\n"
            "Description=Realm Port Forwarding Service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecCondition=/bin/grep -qxF [[endpoints]] /etc/realm/config.toml\n"
            "ExecStart=/usr/local/bin/realm -c /etc/realm/config.toml\n"
            "Restart=always\n"
            "RestartSec=3\n"
            "LimitNOFILE=1048576\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // Worked: bin dir "/opt/bin/" with its trailing slash gives "/opt/bin/realm" without a doubled
  // slash, and etc dir "/srv/realm" moves both the condition and the -c argument to
  // "/srv/realm/config.toml".
  setenv("PORTVANE_BIN_DIR", "/opt/bin/", 1);
  setenv("PORTVANE_ETC_DIR", "/srv/realm", 1);
  EXPECT_EQ(ServiceContent(), std::string(kHead) + Condition("/srv/realm/config.toml") +
                                  "ExecStart=/opt/bin/realm -c /srv/realm/config.toml\n" + kTail);
}

TEST_F(ServiceTest, PathsSystemdWouldMisreadAreQuoted) {
  struct Case {
    const char* label;
    std::string realm_bin;
    std::string render_path;
    const char* exec_start;
  };
  // Characters such as #, ;, + and comma pass unquoted; a space forces double quotes; % is doubled
  // as systemd reads it as a specifier; control characters become C escapes, \r as \x0d while \t
  // and \n keep short forms; a lone ";" is quoted so it is not taken as a command separator.
  const Case kCases[] = {
      {"plain paths unchanged", "/opt/a#b;c/realm-1.0", "/etc/realm/x+y,z.toml",
       "/opt/a#b;c/realm-1.0 -c /etc/realm/x+y,z.toml"},
      {"space", "/opt/my tools/realm", "/etc/my realm/config.toml",
       "\"/opt/my tools/realm\" -c \"/etc/my realm/config.toml\""},
      {"percent specifiers", "/opt/100%/realm", "/srv/50%n.toml",
       "\"/opt/100%%/realm\" -c \"/srv/50%%n.toml\""},
      // Variables are expanded in the arguments only, so the executable
      // keeps a single "$" while the argument doubles it.
      {"dollar", "/opt/$HOME/realm", "/srv/${HOME}.toml",
       "\"/opt/$HOME/realm\" -c \"/srv/$${HOME}.toml\""},
      {"quotes and backslash", "/opt/a\"b\\c'd/realm", "/srv/'q'.toml",
       "\"/opt/a\\\"b\\\\c'd/realm\" -c \"/srv/'q'.toml\""},
      {"control characters",
       std::string("/opt/a\tb\nc\x01"
                   "d\x7f/realm"),
       "/srv/\r.toml", "\"/opt/a\\tb\\nc\\x01d\\x7f/realm\" -c \"/srv/\\x0d.toml\""},
      {"lone semicolon argument", "/usr/bin/realm", ";", "/usr/bin/realm -c \";\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    setenv("PORTVANE_REALM_BIN", c.realm_bin.c_str(), 1);
    setenv("PORTVANE_RENDER_PATH", c.render_path.c_str(), 1);
    // The condition names the configuration in the same quoting as ExecStart.
    const std::string exec_start = c.exec_start;
    // The configuration word is everything after the last " -c ", so the expected ExecCondition
    // uses exactly the quoting that ExecStart got.
    const std::string render_word = exec_start.substr(exec_start.rfind(" -c ") + 4);
    EXPECT_EQ(ServiceContent(), std::string(kHead) + Condition(render_word) +
                                    "ExecStart=" + exec_start + "\n" + kTail);
  }
}

// systemd-analyze verify parses the unit as systemd does and checks that the
// executable exists; its debug dump shows the parsed command line (before
// the start-time expansion that turns "$$" into "$").
TEST_F(ServiceTest, SystemdParsesQuotedUnit) {
  // Skipped rather than failed where systemd-analyze is absent, since the check needs systemd's
  // own parser.
  const char* kAnalyze = "/usr/bin/systemd-analyze";
  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The directory name combines a space, a "$" and a "%", each of which needs a different escape
  // in the unit.
  std::string bin_dir = dir_ + "/my tools $X 100%";
  std::filesystem::create_directories(bin_dir);
  // A runnable stub is needed because verify checks that the ExecStart executable exists.
  std::ofstream(bin_dir + "/realm") << "#!/bin/sh\n";
  std::filesystem::permissions(bin_dir + "/realm", std::filesystem::perms(0755));
  std::filesystem::create_directories(dir_ + "/unit");
  setenv("PORTVANE_REALM_BIN", (bin_dir + "/realm").c_str(), 1);
  setenv("PORTVANE_RENDER_PATH", (dir_ + "/c f/50%$HOME.toml").c_str(), 1);
  setenv("PORTVANE_SERVICE_PATH", (dir_ + "/unit/realm.service").c_str(), 1);
  ASSERT_TRUE(WriteService());

  // Debug level makes verify print the parsed "Command Line:" dump searched below; it is unset
  // right after so the second run goes without it.
  setenv("SYSTEMD_LOG_LEVEL", "debug", 1);
  util::CommandResult run = util::RunCommand(kAnalyze, {"verify", dir_ + "/unit/realm.service"});
  unsetenv("SYSTEMD_LOG_LEVEL");
  EXPECT_FALSE(run.error) << run.error->text();
  // In the dump each "$" shows as "\$": the executable's single $X appears once, the argument's
  // doubled $$HOME appears as "\$\$HOME", and the % signs appear single, so "%%" was read back as
  // "%".
  std::string want = "Command Line: \"" + dir_ + "/my tools \\$X 100%/realm\" -c \"" + dir_ +
                     "/c f/50%\\$\\$HOME.toml\"";
  EXPECT_NE(run.out.find(want), std::string::npos) << want;

  // The check has teeth: the unquoted form names another executable.
  std::ofstream(dir_ + "/unit/realm.service")
      << kHead << "ExecStart=" << bin_dir << "/realm -c /x\n"
      << kTail;
  // Unquoted, the path splits at the space and the first word names an executable that does not
  // exist, so verify must report an error.
  EXPECT_TRUE(util::RunCommand(kAnalyze, {"verify", dir_ + "/unit/realm.service"}).error);
}

TEST_F(ServiceTest, WriteServiceInPlace) {
  const std::string unit = dir_ + "/realm.service";
  setenv("PORTVANE_SERVICE_PATH", unit.c_str(), 1);

  // umask 022 is set only around the write so the expected 0644 does not depend on the runner's
  // umask; it is restored before an assertion can end the test early.
  mode_t old_mask = umask(022);
  auto written = WriteService();
  umask(old_mask);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(Read(unit), ServiceContent());
  struct stat st;
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An existing, longer unit with its own mode: truncated, mode kept.
  std::ofstream(unit) << std::string(4096, 'x');
  // A 4096-byte old file with mode 0600 checks that the second write truncates the old content yet
  // keeps the existing mode instead of resetting it to 0644.
  chmod(unit.c_str(), 0600);
  ASSERT_TRUE(WriteService());
  EXPECT_EQ(Read(unit), ServiceContent());
  ASSERT_EQ(stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string missing = dir_ + "/nodir/realm.service";
  setenv("PORTVANE_SERVICE_PATH", missing.c_str(), 1);
  auto failed = WriteService();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "open " + missing + ": No such file or directory");
  // The parent directory is not created; a missing one gives an open error naming the unit path
  // itself.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nodir"));
}

TEST_F(ServiceTest, SystemctlOperations) {
  struct Case {
    const char* args;
    std::function<util::Result<>()> op;
  };
  const Case kCases[] = {
      {"daemon-reload", DaemonReload}, {"enable --now realm", EnableNow},
      {"restart realm", Restart},      {"stop realm", Stop},
      {"disable realm", Disable},
  };
  // A unit file with another name still yields commands that name "realm", so the unit name does
  // not come from PORTVANE_SERVICE_PATH.
  setenv("PORTVANE_SERVICE_PATH", (dir_ + "/other-name.service").c_str(), 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    // Removing the record makes Calls show only this case's invocation.
    std::filesystem::remove(dir_ + "/calls-systemctl");

    Fake("systemctl", "echo done");
    EXPECT_TRUE(c.op());
    EXPECT_EQ(Calls("systemctl"), std::string(c.args) + "\n");

    // On a non-zero exit the message carries stderr only: the stdout line "some output" and the
    // exit status 5 do not appear.
    Fake("systemctl", "echo some output; echo 'Unit realm.service not found.' >&2; exit 5");
    auto failed = c.op();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              std::string("systemctl ") + c.args + " 失败：Unit realm.service not found.");

    // With the fake removed PATH holds no systemctl, giving the lookup error instead of a failed
    // run.
    std::filesystem::remove(dir_ + "/bin/systemctl");
    failed = c.op();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              std::string("systemctl ") + c.args +
                  " 失败：exec: \"systemctl\": executable file not found in $PATH");
  }
}

TEST_F(ServiceTest, StatusLines) {
  setenv("PORTVANE_REALM_BIN", "/opt/realm", 1);
  setenv("PORTVANE_RENDER_PATH", "/srv/realm.toml", 1);
  const std::string kNotFound = " executable file not found in $PATH";
  struct Case {
    const char* label;
    const char* systemctl;   // script body, nullptr: not installed
    const char* journalctl;  // script body, nullptr: not installed
    int64_t count;
    Lines want;
  };
  // Worked cases: " enabled " is trimmed to "enabled"; journal lines keep their leading indent but
  // trailing blank lines are dropped; stdout is shown even on failure, stderr when stdout is
  // empty, "exit status N" when both are empty; the journal block is left out only when journalctl
  // succeeds with no output.
  const Case kCases[] = {
      {"running, with journal lines",
       "case \"$1\" in is-active) echo active ;; is-enabled) echo ' enabled ' ;; esac",
       "printf 'Jan 1 started\\n  indented line\\n\\n'",
       3,
       {"realm 服务：active", "开机自启：enabled", "realm 路径：/opt/realm",
        "配置文件：/srv/realm.toml", "规则数量：3", "", "最近日志：",
        "Jan 1 started\n  indented line"}},
      {"stopped, unknown unit, empty journal",
       "case \"$1\" in is-active) echo inactive; exit 3 ;;\n"
       "is-enabled) echo 'Failed to get unit file state: 失败：gone' >&2; exit 1 ;; esac",
       "exit 0",
       0,
       {"realm 服务：inactive", "开机自启：Failed to get unit file state: 失败：gone",
        "realm 路径：/opt/realm", "配置文件：/srv/realm.toml", "规则数量：0"}},
      {"failing probe without output",
       "exit 4",
       "exit 1",
       -1,
       {"realm 服务：exit status 4", "开机自启：exit status 4", "realm 路径：/opt/realm",
        "配置文件：/srv/realm.toml", "规则数量：-1", "", "最近日志：", "exit status 1"}},
      {"nothing installed",
       nullptr,
       nullptr,
       7,
       {"realm 服务：exec: \"systemctl\":" + kNotFound,
        "开机自启：exec: \"systemctl\":" + kNotFound, "realm 路径：/opt/realm",
        "配置文件：/srv/realm.toml", "规则数量：7", "", "最近日志：",
        "exec: \"journalctl\":" + kNotFound}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Both fakes and records are removed before each case, so a nullptr entry truly means not
    // installed and the Calls checks see this case alone.
    for (const char* name : {"systemctl", "journalctl"}) {
      std::filesystem::remove(dir_ + "/bin/" + name);
      std::filesystem::remove(dir_ + "/calls-" + name);
    }
    if (c.systemctl) Fake("systemctl", c.systemctl);
    if (c.journalctl) Fake("journalctl", c.journalctl);
    EXPECT_EQ(StatusLines(c.count), c.want);
    if (c.systemctl) {
      // systemctl runs twice, is-active before is-enabled; journalctl is asked for the last 20
      // lines of unit realm without a pager.
      EXPECT_EQ(Calls("systemctl"), "is-active realm\nis-enabled realm\n");
    }
    if (c.journalctl) {
      EXPECT_EQ(Calls("journalctl"), "-u realm -n 20 --no-pager\n");
    }
  }
}

TEST_F(ServiceTest, CheckLinuxSystemd) {
  // Without systemctl the first message decides, whatever /run holds.
  auto missing = CheckLinuxSystemd();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "未找到 systemctl，请在 systemd 系统上运行");

  Fake("systemctl", "exit 0");
  struct stat st;
  // The host's /run/systemd/system decides the expected outcome, so the test holds on machines
  // with and without a running systemd.
  bool booted = stat("/run/systemd/system", &st) == 0;
  auto checked = CheckLinuxSystemd();
  EXPECT_EQ(checked.has_value(), booted);
  if (!booted) {
    EXPECT_EQ(checked.error().text(), "未检测到正在运行的 systemd");
  }
  // An empty record shows the check only looks systemctl up on PATH and never runs it.
  EXPECT_EQ(Calls("systemctl"), "");  // the look-up runs nothing
}

}  // namespace
}  // namespace portvane::realm

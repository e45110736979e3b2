// install: the first-time flow, its re-run, its refusals and the ufw hints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fixture.h"

namespace portvane::testing {
namespace {

// InstallTest builds on ReleaseE2E and adds helpers that hold the exact text and files a
// successful install produces, so each test can compare whole outputs and files.
class InstallTest : public ReleaseE2E {
 protected:
  // Passes a stray second word "ignored", which the first test shows install accepts with status
  // 0. Setting as_nobody runs the command as another user, which install refuses.
  RunResult Install(bool as_nobody = false) {
    RunOptions o;
    o.with_systemd = true;
    o.as_nobody = as_nobody;
    return Run({"install", "ignored"}, o);
  }
  // These three lines end every successful run. A first install prints its download lines before
  // them, and ufw hints follow them.
  std::string ClosingLines() const {
    return "portvane 安装完成。\nrealm 路径：" + Path("bin/realm") + "\n配置源：" +
           Path("etc/realm/portvane.json") + "\nrealm 配置：" + Path("etc/realm/config.toml") +
           "\n";
  }
  // ExecCondition greps the rendered config for a whole line "[[endpoints]]", so systemd skips
  // starting realm when no endpoint was rendered.
  std::string Unit() const {
    return "[Unit]\nDescription=Realm Port Forwarding Service\nAfter=network-online.target\n"
           "Wants=network-online.target\n\n[Service]\nType=simple\n"
           "ExecCondition=/bin/grep -qxF [[endpoints]] " +
           Path("etc/realm/config.toml") + "\nExecStart=" + Path("bin/realm") + " -c " +
           Path("etc/realm/config.toml") +
           "\nRestart=always\nRestartSec=3\nLimitNOFILE=1048576\n\n[Install]\n"
           "WantedBy=multi-user.target\n";
  }
  // A realm that is already installed, so no download happens.
  void RealmPresent() { WriteFile("bin/realm", "#!/bin/sh\necho realm\n", 0755); }
  // Nothing of an installation exists.
  void ExpectNothingCreated() {
    // Every refusal must stop before anything happens: no directory, binary or unit is created,
    // systemctl is not called, and the fake server gets no request.
    EXPECT_FALSE(Exists("etc/realm"));
    EXPECT_FALSE(Exists("bin/realm"));
    EXPECT_FALSE(Exists("systemd/realm.service"));
    EXPECT_EQ(Calls("systemctl"), "");
    EXPECT_TRUE(server().RequestedPaths().empty());
  }
};

// ServeRealm returns the script it serves, so the installed bin/realm can be compared with it byte
// for byte.
TEST_F(InstallTest, FirstInstallDownloadsRealmAndStartsTheService) {
  const std::string script = ServeRealm();
  const auto r = Install();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "未检测到 realm，开始下载安装...\nrealm 已安装到 " + Path("bin/realm") + "\n" +
                       ClosingLines());
  // Exactly one request is made, for the first entry of Assets().
  EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{AssetPath(Assets().at(0))});
  EXPECT_EQ(ReadFile("bin/realm"), script);
  EXPECT_EQ(Mode("bin/realm"), 0755);
  EXPECT_EQ(Mode("etc/realm"), 0755);
  EXPECT_EQ(StoreText(), kDefaultStore);
  EXPECT_TRUE(Exists("etc/realm/config.toml"));
  EXPECT_EQ(ReadFile("systemd/realm.service"), Unit());
  EXPECT_EQ(Calls("systemctl"), "daemon-reload\nenable --now realm\n");

  // A second run finds everything in place: no download, no restart.
  SCOPED_TRACE("second install");
  server().ClearLog();
  // The unit is overwritten first, so matching Unit() afterwards shows that install rewrites an
  // existing unit rather than keeping it.
  WriteFile("systemd/realm.service", "stale\n");
  const auto again = Install();
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, ClosingLines());
  EXPECT_TRUE(server().RequestedPaths().empty());
  EXPECT_EQ(ReadFile("bin/realm"), script);
  EXPECT_EQ(StoreText(), kDefaultStore);
  EXPECT_EQ(ReadFile("systemd/realm.service"), Unit());
  // Calls accumulates across runs. The second install adds another daemon-reload and enable, so
  // install re-enables the service even when nothing changed.
  EXPECT_EQ(Calls("systemctl"),
            "daemon-reload\nenable --now realm\ndaemon-reload\nenable --now realm\n");
}

TEST_F(InstallTest, ExistingStoreIsKeptAndRendered) {
  RealmPresent();
  const std::string store = StoreJson({RuleJson(8080, true), RuleJson(9000, false)});
  WriteFile("etc/realm/portvane.json", store);
  const auto r = Install();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ClosingLines());
  EXPECT_EQ(StoreText(), store);
  EXPECT_NE(RenderText().find("0.0.0.0:8080"), std::string::npos) << RenderText();
  EXPECT_EQ(RenderText().find("9000"), std::string::npos) << RenderText();
}

// The realm asset is served, yet a non-root run still fails with status 1 before it downloads or
// creates anything.
TEST_F(InstallTest, RefusesOtherUsersAndTouchesNothing) {
  ServeRealm();
  const auto r = Install(/*as_nobody=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：" + kRootError + "\n");
  ExpectNothingCreated();
}

// A plain Run reports systemd as not running. Once systemctl is removed, the systemctl message is
// given whether systemd runs or not.
TEST_F(InstallTest, RefusesHostsWithoutSystemd) {
  ServeRealm();
  {
    SCOPED_TRACE("systemd not running");
    const auto r = Run({"install"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：未检测到正在运行的 systemd\n");
    ExpectNothingCreated();
  }
  RemoveProgram("systemctl");
  for (bool with_systemd : {true, false}) {
    SCOPED_TRACE(with_systemd ? "no systemctl" : "neither");
    RunOptions o;
    o.with_systemd = with_systemd;
    const auto r = Run({"install"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：未找到 systemctl，请在 systemd 系统上运行\n");
    ExpectNothingCreated();
  }
}

// No asset is served here, so the download fails after etc/realm has been created. That directory
// stays, but no store, unit or systemctl call follows.
TEST_F(InstallTest, FailedDownloadLeavesOnlyTheDirectory) {
  // No route: every asset answers 404.
  const auto r = Install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "未检测到 realm，开始下载安装...\n");
  // Only the start of the error is fixed: the realm version, the asset name and the HTTP status.
  EXPECT_TRUE(r.err.starts_with("错误：下载 realm v2.9.4 失败：" + Assets().at(0) + ": HTTP 404"))
      << r.err;
  EXPECT_TRUE(Exists("etc/realm"));
  EXPECT_FALSE(Exists("etc/realm/portvane.json"));
  EXPECT_FALSE(Exists("systemd/realm.service"));
  EXPECT_EQ(Calls("systemctl"), "");
}

// The 70000 in this enabled rule fails validation while the config is rendered. Nothing is printed
// to stdout, and no config.toml, unit or systemctl call follows.
TEST_F(InstallTest, InvalidEnabledRuleStopsBeforeTheUnit) {
  RealmPresent();
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true, "10.0.0.2", 70000)}));
  const auto r = Install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：生成 realm 配置失败：端口 70000 不合法，范围应为 1-65535\n");
  EXPECT_FALSE(Exists("etc/realm/config.toml"));
  EXPECT_FALSE(Exists("systemd/realm.service"));
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(InstallTest, UnitDirectoryMissingIsWrapped) {
  RealmPresent();
  // The service path points into a directory that does not exist. The write error is wrapped with
  // a prefix, names the path, and systemctl is never reached.
  SetEnv("PORTVANE_SERVICE_PATH", Path("nowhere/realm.service"));
  const auto r = Install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("错误：写入 systemd 服务失败：")) << r.err;
  EXPECT_NE(r.err.find(Path("nowhere/realm.service")), std::string::npos) << r.err;
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(InstallTest, SystemctlFailuresAreReturnedUnchanged) {
  RealmPresent();
  // Only "enable" fails. Its stderr text appears unchanged in the error, after daemon-reload has
  // already run.
  FakeScript("systemctl",
             "[ \"$1\" = enable ] && { echo 'Failed to enable unit' >&2; exit 1; }\nexit 0\n");
  const auto r = Install();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：systemctl enable --now realm 失败：Failed to enable unit\n");
  EXPECT_EQ(Calls("systemctl"), "daemon-reload\nenable --now realm\n");
}

// A hint appears only when ufw exists, its status exits 0 and says active in any letter case.
// Rules ufw lists are not checked. Hints cover enabled rules only, with a tcp and a udp line each:
// the 8080 rule gets both although its tcp is false, and the disabled 7000 gets none.
TEST_F(InstallTest, FirewallHints) {
  const std::string hint_head = "\n检测到 ufw 已启用。如果外部无法连接，请放行对应端口，例如：\n";
  const std::string rules_store = StoreJson({
      RuleJson(8080, true, "10.0.0.2", 443, /*tcp=*/false),
      RuleJson(7000, false),
      RuleJson(9000, true),
  });
  const std::string rule_lines =
      "ufw allow 8080/tcp\nufw allow 8080/udp\nufw allow 9000/tcp\nufw allow 9000/udp\n";
  struct Case {
    const char* name;
    bool ufw;  // installed at all
    const char* out;
    int status;
    bool rules;  // the store with rules, else the default store
    std::string want;
  };
  const Case kCases[] = {
      {"absent", false, "", 0, true, ""},
      {"status fails", true, "Status: active\n", 1, true, ""},
      {"inactive", true, "Status: inactive\n", 0, true, ""},
      {"active", true, "Status: active\n\nTo  Action  From\n22  ALLOW  Anywhere\n", 0, true,
       hint_head + rule_lines},
      {"active in capitals", true, "  STATUS: ACTIVE\n", 0, true, hint_head + rule_lines},
      {"active, no enabled rule", true, "Status: active\n", 0, false, hint_head},
  };
  RealmPresent();
  // Each of the five cases with ufw installed adds exactly one status call, which the closing
  // check counts.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.ufw) {
      FakeProgram("ufw", c.out, "", c.status);
    } else {
      RemoveProgram("ufw");
    }
    // The store is rewritten on every pass, so no case sees rules left by the one before it.
    WriteFile("etc/realm/portvane.json", c.rules ? rules_store : StoreJson({}));
    const auto r = Install();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, ClosingLines() + c.want);
  }
  // Only the status query was ever run.
  EXPECT_EQ(Calls("ufw"), "status\nstatus\nstatus\nstatus\nstatus\n");
}

}  // namespace
}  // namespace portvane::testing

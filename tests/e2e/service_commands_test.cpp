// status and restart, driven through the built binary.
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "support/fixture.h"

namespace portvane::testing {
namespace {

// Checks the status and restart commands by running the built binary against fake systemctl and
// journalctl programs. ServiceActive installs a systemctl script that answers is-active and
// is-enabled, and Head builds the five fixed status lines around a rule count; the status tests
// compare whole output, sometimes with journal lines appended. The restart tests check three
// things: the configuration is rendered from enabled rules only, systemctl restart runs only after
// validation succeeds, and systemctl's error text reaches standard error unchanged.
class StatusTest : public E2E {
 protected:
  // A running, enabled realm as systemctl reports it.
  void ServiceActive() {
    // The script dispatches on its first argument, so each query that status makes gets one word;
    // any other subcommand prints nothing and exits 0.
    FakeScript("systemctl",
               "case \"$1\" in\n"
               "  is-active) echo active ;;\n"
               "  is-enabled) echo enabled ;;\n"
               "esac\n");
  }
  // The count is passed as text, so callers write "2" rather than a number.
  std::string Head(const std::string& count) const {
    return "realm 服务：active\n开机自启：enabled\nrealm 路径：" + Path("bin/realm") +
           "\n配置文件：" + Path("etc/realm/config.toml") + "\n规则数量：" + count + "\n";
  }
};

TEST_F(StatusTest, PrintsFiveOrEightLines) {
  struct Case {
    const char* name;
    const char* journal;  // what journalctl prints
    const char* tail;     // expected after the five lines
  };
  // The journal block appears only when journalctl prints something. An empty journal leaves
  // exactly five lines; a non-empty one adds a blank line, a heading and the journal text
  // verbatim.
  const Case kCases[] = {
      {"no journal", "", ""},
      {"journal", "-- Logs begin --\nstarted realm\nlistening\n",
       "\n最近日志：\n-- Logs begin --\nstarted realm\nlistening\n"},
  };
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true), RuleJson(9000, false)}));
  ServiceActive();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Faked again on each pass, so each case sees its own journal while the store and systemctl
    // stay the same.
    FakeProgram("journalctl", c.journal);
    const auto r = Run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The count is 2 although only 8080 is enabled, so status counts disabled rules too.
    EXPECT_EQ(r.out, Head("2") + c.tail);
  }
}

// systemctl exits non-zero for a stopped or disabled unit, yet status still exits 0 and prints
// whatever word systemctl wrote.
TEST_F(StatusTest, ShowsSystemctlAnswerForStoppedService) {
  FakeScript("systemctl",
             "case \"$1\" in\n"
             "  is-active) echo inactive; exit 3 ;;\n"
             "  is-enabled) echo disabled; exit 1 ;;\n"
             "esac\n");
  const auto r = Run({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "realm 服务：inactive\n开机自启：disabled\nrealm 路径：" + Path("bin/realm") +
                       "\n配置文件：" + Path("etc/realm/config.toml") + "\n规则数量：0\n");
}

// Both the extra argument and the nobody user are accepted: unlike restart, status needs no root.
TEST_F(StatusTest, WorksForOtherUsers) {
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true)}));
  ServiceActive();
  RunOptions o;
  o.as_nobody = true;
  const auto r = Run({"status", "extra"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Head("1"));
}

// Without a store, or with one that fails to parse, status reports zero rules and writes nothing.
// No etc/realm directory appears, and the broken text is left byte for byte.
TEST_F(StatusTest, UnloadableStoreCountsZeroAndCreatesNothing) {
  ServiceActive();
  {
    SCOPED_TRACE("no store");
    const auto r = Run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Head("0"));
    EXPECT_FALSE(Exists("etc/realm"));
  }
  {
    SCOPED_TRACE("invalid JSON");
    WriteFile("etc/realm/portvane.json", "{\"rules\": [");
    const auto r = Run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, Head("0"));
    EXPECT_EQ(StoreText(), "{\"rules\": [");
    EXPECT_FALSE(Exists("etc/realm/config.toml"));
  }
}

using RestartTest = E2E;

TEST_F(RestartTest, RendersAndRestarts) {
  const std::string store = StoreJson({RuleJson(8080, true), RuleJson(9000, false)});
  WriteFile("etc/realm/portvane.json", store);
  const auto r = Run({"restart", "ignored"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "realm 配置已重新生成，服务已重启。\n");
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
  EXPECT_NE(RenderText().find("0.0.0.0:8080"), std::string::npos) << RenderText();
  EXPECT_EQ(RenderText().find("9000"), std::string::npos) << RenderText();
  EXPECT_EQ(StoreText(), store);  // read, never written back
}

// Remote port 0 is rejected during validation, so neither a config file nor any systemctl call
// appears.
TEST_F(RestartTest, InvalidEnabledRuleStopsBeforeSystemctl) {
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true, "10.0.0.2", 0)}));
  const auto r = Run({"restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Bare, without the wrapping message of the rule commands.
  EXPECT_EQ(r.err, "错误：端口 0 不合法，范围应为 1-65535\n");
  EXPECT_EQ(Calls("systemctl"), "");
  EXPECT_FALSE(Exists("etc/realm/config.toml"));
}

// A missing store is created as kDefaultStore; with no rules, the rendered config has no endpoints
// section.
TEST_F(RestartTest, CreatesDefaultStoreWhenMissing) {
  const auto r = Run({"restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "realm 配置已重新生成，服务已重启。\n");
  EXPECT_EQ(StoreText(), kDefaultStore);
  EXPECT_TRUE(Exists("etc/realm/config.toml"));
  EXPECT_EQ(RenderText().find("[[endpoints]]"), std::string::npos) << RenderText();
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
}

// systemctl's own error text follows the command name in the error line. The config rendered
// before the restart stays on disk.
TEST_F(RestartTest, SystemctlFailureIsReturnedUnchanged) {
  FakeProgram("systemctl", "", "Unit realm.service not found.", 5);
  const auto r = Run({"restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：systemctl restart realm 失败：Unit realm.service not found.\n");
  EXPECT_TRUE(Exists("etc/realm/config.toml"));
}

// Root is checked before any store or config is touched, so etc/realm is never created.
TEST_F(RestartTest, RequiresRoot) {
  RunOptions o;
  o.as_nobody = true;
  const auto r = Run({"restart"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：" + kRootError + "\n");
  EXPECT_FALSE(Exists("etc/realm"));
  EXPECT_EQ(Calls("systemctl"), "");
}

}  // namespace
}  // namespace portvane::testing

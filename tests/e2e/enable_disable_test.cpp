// The enable and disable commands.
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

class EnableDisableTest : public RulesE2E {};

TEST_F(EnableDisableTest, SwitchesTheFlagAndRestarts) {
  struct Case {
    const char* word;
    bool stored;  // the flag before the command
    const char* out;
  };
  // Setting a flag the rule already has still saves, renders and restarts.
  const Case kCases[] = {
      {"disable", true, "已禁用规则：80\nrealm 服务已重启。\n"},
      {"disable", false, "已禁用规则：80\nrealm 服务已重启。\n"},
      {"enable", false, "已启用规则：80\nrealm 服务已重启。\n"},
      {"enable", true, "已启用规则：80\nrealm 服务已重启。\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.word) + (c.stored ? " enabled" : " disabled"));
    const TestRule other = MakeRule(81, "10.0.0.9", 9);
    Seed({MakeRule(80, "10.0.0.2", 443, c.stored), other});
    // Calls accumulates across iterations, so the log is captured here and the check below expects
    // exactly one more restart from this run.
    std::string calls = Calls("systemctl");
    // The port is given as "080" while the expected output names it 80, so a leading zero is
    // accepted and normalised.
    RunResult r = Run({c.word, "080"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    // Only rule 80 takes the command's flag (true when the word starts with 'e', that is enable);
    // rule 81 must come through unchanged in both the store and the rendered configuration.
    const std::vector<TestRule> want = {MakeRule(80, "10.0.0.2", 443, c.word[0] == 'e'), other};
    EXPECT_EQ(StoreText(), StoreFor(want));
    EXPECT_EQ(RenderText(), RenderFor(want));
    EXPECT_EQ(Calls("systemctl"), calls + "restart realm\n");
  }
  // Neither command asks the host about the port.
  EXPECT_EQ(Calls("ss"), "");
}

// Two rules share port 80 and each command changes only the first, so after disable then enable
// the store equals the seed exactly.
TEST_F(EnableDisableTest, ActOnTheFirstRuleOfThePort) {
  const TestRule first = MakeRule(80, "10.0.0.2", 443, true, "127.0.0.1");
  const TestRule second = MakeRule(80, "10.0.0.3", 443);
  Seed({first, second});
  ASSERT_EQ(Run({"disable", "80"}).status, 0);
  TestRule disabled = first;
  disabled.enabled = false;
  EXPECT_EQ(StoreText(), StoreFor({disabled, second}));
  ASSERT_EQ(Run({"enable", "80"}).status, 0);
  EXPECT_EQ(StoreText(), StoreFor({first, second}));
}

TEST_F(EnableDisableTest, EnableRefusesAnAddressHeldByAnotherEnabledRule) {
  Seed({MakeRule(80, "10.0.0.2", 443, false), MakeRule(80, "10.0.0.3", 443)});
  ExpectRefused({"enable", "80"}, "启用失败：本地监听 0.0.0.0:80 已存在 enabled 规则");
  // Disabling runs no such test.
  RunResult r = Run({"disable", "80"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "已禁用规则：80\nrealm 服务已重启。\n");
}

TEST_F(EnableDisableTest, WrongArgumentsChangeNothing) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers a missing or extra argument (usage line), a word that is no number, a number out of
  // range, and a valid port with no rule; --force is not taken as an option here.
  const Case kCases[] = {
      {{"enable"}, "用法：portvane enable <本地端口>"},
      {{"enable", "80", "81"}, "用法：portvane enable <本地端口>"},
      {{"disable"}, "用法：portvane disable <本地端口>"},
      {{"disable", "80", "80"}, "用法：portvane disable <本地端口>"},
      {{"enable", "--force"}, "端口 \"--force\" 不合法"},
      {{"disable", "-1"}, "端口 -1 不合法，范围应为 1-65535"},
      {{"enable", "81"}, "未找到本地端口 81 对应的规则"},
      {{"disable", "81"}, "未找到本地端口 81 对应的规则"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    ExpectRefused(c.args, c.err);
  }
}

TEST_F(EnableDisableTest, FailedRestartKeepsTheSavedChange) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  // systemctl now exits with status 1; the disable must already be saved and rendered before the
  // restart is tried.
  FakeProgram("systemctl", "", "", 1);
  RunResult r = Run({"disable", "80"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      r.err,
      "错误：realm 配置已保存，但重启服务失败：systemctl restart realm 失败：exit status 1\n");
  const std::vector<TestRule> want = {MakeRule(80, "10.0.0.2", 443, false)};
  EXPECT_EQ(StoreText(), StoreFor(want));
  EXPECT_EQ(RenderText(), RenderFor(want));
}

}  // namespace
}  // namespace portvane::testing

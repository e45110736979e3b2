// The edit command: the rule display, the three prompts and their defaults,
// and the checks after the answers.
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

const std::string kDisplay80 = "当前规则：\n0.0.0.0:80 -> 10.0.0.2:443\n\n";
const std::string kPrompt1 = "新的本地端口，回车保留 [80]: ";
const std::string kPrompt2 = "新的远程地址，回车保留 [10.0.0.2]: ";
const std::string kPrompt3 = "新的远程端口，回车保留 [443]: ";
// The prompts end without a newline and the answers come from stdin, so the prompts run together
// in the captured output. Every run that reads all three answers prints exactly this text first.
const std::string kPrompts = kDisplay80 + kPrompt1 + kPrompt2 + kPrompt3;

class EditTest : public RulesE2E {
 protected:
  // A rule whose ID is not its port, to see edit renumber it.
  TestRule Stored80() {
    TestRule rule = MakeRule(80, "10.0.0.2", 443);
    rule.id = "custom";
    return rule;
  }
};

TEST_F(EditTest, EmptyAnswersOrEndOfInputKeepTheValues) {
  // The inputs are blank lines, no input at all, and lines holding only white space (CR, an
  // ideographic space, a tab). Each answer trims to empty, so each keeps its value.
  for (const char* input : {"\n\n\n", "", "\r\n \u3000\n\t\n"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    // The second, disabled rule is seeded to show that edit leaves other rules untouched.
    Seed({Stored80(), MakeRule(81, "10.0.0.9", 9, false)});
    RunResult r = Run({"edit", "80"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The change message is printed and realm is restarted even when no value changed.
    EXPECT_EQ(r.out, kPrompts + "已修改转发规则：0.0.0.0:80 -> 10.0.0.2:443\nrealm 服务已重启。\n");
    const std::vector<TestRule> want = {MakeRule(80, "10.0.0.2", 443),
                                        MakeRule(81, "10.0.0.9", 9, false)};
    EXPECT_EQ(StoreText(), StoreFor(want));
    EXPECT_EQ(RenderText(), RenderFor(want));
  }
  EXPECT_EQ(Calls("systemctl"), "restart realm\nrestart realm\nrestart realm\n");
  // The port did not change, so the host was not asked about it (realm
  // itself would be listening there).
  EXPECT_EQ(Calls("ss"), "");
}

TEST_F(EditTest, AnswersReplaceTheValues) {
  struct Case {
    const char* label;
    std::string input;
    bool pipe;
    TestRule want;
  };
  // Answers are trimmed of Unicode white space before parsing, so " 0444" becomes port 444 and 81
  // between ideographic spaces becomes 81. A last line without a newline still counts as the third
  // answer.
  const Case kCases[] = {
      {"all three", "81\n10.0.0.3\n8443\n", false, MakeRule(81, "10.0.0.3", 8443)},
      {"blanks trimmed", " 81 \n  example.org\t\n 0444\n", true, MakeRule(81, "example.org", 444)},
      {"ideographic spaces", "\u300081\u3000\n\n\n", false, MakeRule(81, "10.0.0.2", 443)},
      {"last line without feed", "\n\n444", true, MakeRule(80, "10.0.0.2", 444)},
      {"remote host longer than the reader's buffer", "\n" + std::string(5000, 'a') + "\n\n", true,
       MakeRule(80, std::string(5000, 'a'), 443)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Seed({Stored80()});
    RunOptions options;
    options.stdin_text = c.input;
    options.stdin_pipe = c.pipe;
    RunResult r = Run({"edit", "80"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kPrompts + "已修改转发规则：0.0.0.0:" + std::to_string(c.want.listen_port) +
                         " -> " + c.want.remote_host + ":" + std::to_string(c.want.remote_port) +
                         "\nrealm 服务已重启。\n");
    EXPECT_EQ(StoreText(), StoreFor({c.want}));
    EXPECT_EQ(RenderText(), RenderFor({c.want}));
  }
}

TEST_F(EditTest, BadAnswersStopAtTheirPrompt) {
  Seed({Stored80()});
  struct Case {
    std::string input;
    std::string err;
    std::string out;
  };
  // A bad local port stops the run right after the first prompt. The remote host and remote port
  // are judged only after all three answers are read, so those failures show every prompt.
  const Case kCases[] = {
      {"abc\n\n\n", "端口 \"abc\" 不合法", kDisplay80 + kPrompt1},
      {"0\n", "端口 0 不合法，范围应为 1-65535", kDisplay80 + kPrompt1},
      {"\n\n8 0\n", "端口 \"8 0\" 不合法", kPrompts},
      {"\na b\n\n", "远程地址 \"a b\" 不合法", kPrompts},
      {"\nhttp://x\n\n", "远程地址 \"http://x\" 不合法", kPrompts},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    RunOptions options;
    options.stdin_text = c.input;
    ExpectRefused({"edit", "80"}, c.err, options, c.out);
  }
  // None of these failures probed the host's ports.
  EXPECT_EQ(Calls("ss"), "");
}

TEST_F(EditTest, ConflictWithAnotherEnabledRule) {
  Seed({MakeRule(80, "10.0.0.2", 443), MakeRule(81, "10.0.0.5", 5, false)});
  RunOptions options;
  options.stdin_text = "80\n\n\n";
  // The edited rule stays disabled, yet it may not take an enabled address.
  ExpectRefused({"edit", "81"}, "修改失败：本地监听 0.0.0.0:80 已存在 enabled 规则", options,
                "当前规则：\n0.0.0.0:81 -> 10.0.0.5:5\n\n新的本地端口，回车保留 [81]: "
                "新的远程地址，回车保留 [10.0.0.5]: 新的远程端口，回车保留 [5]: ");
}

TEST_F(EditTest, ChangedPortInUseIsRefused) {
  Seed({MakeRule(80, "10.0.0.2", 443, false)});
  FakeProgram("ss", "udp   UNCONN 0      0      127.0.0.1:90      0.0.0.0:*\n");
  RunOptions options;
  options.stdin_text = "90\n\n\n";
  ExpectRefused({"edit", "80"},
                "修改失败：本地端口 90 已被占用。\n\n占用信息：\nudp   UNCONN 0      0      "
                "127.0.0.1:90      0.0.0.0:*",
                options, kPrompts);
}

TEST_F(EditTest, ChangedPortHeldOnLoopbackIsRefused) {
  RemoveProgram("ss");
  LinkHostProgram("ss");
  Seed({MakeRule(80, "10.0.0.2", 443)});
  HeldPort held;
  const std::string port = std::to_string(held.port());
  // The first answer moves the rule to the port held here, and the other two answers are blank.
  RunResult r = Run({"edit", "80"}, port + "\n\n\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kPrompts);
  const std::string head = "错误：修改失败：本地端口 " + port + " 已被占用。\n\n占用信息：\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  EXPECT_NE(r.err.find("127.0.0.1:" + port), std::string::npos);
  EXPECT_EQ(StoreText(), StoreFor({MakeRule(80, "10.0.0.2", 443)}));
  // After the refusal, neither the store nor the service changed.
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(EditTest, ActsOnTheFirstRuleOfThePort) {
  const TestRule first = MakeRule(80, "10.0.0.2", 443, false, "127.0.0.1");
  const TestRule second = MakeRule(80, "10.0.0.3", 443);
  Seed({first, second});
  RunResult r = Run({"edit", "80"}, "\n10.0.0.4\n\n");
  EXPECT_EQ(r.status, 0);
  const std::string display = "当前规则：\n127.0.0.1:80 -> 10.0.0.2:443\n\n";
  EXPECT_EQ(r.out.substr(0, display.size()), display);
  TestRule edited = first;
  edited.remote_host = "10.0.0.4";
  EXPECT_EQ(StoreText(), StoreFor({edited, second}));
}

TEST_F(EditTest, WrongArgumentsFailBeforeAnyPrompt) {
  Seed({Stored80()});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"edit"}, "用法：portvane edit <本地端口>"},
      {{"edit", "80", "81"}, "用法：portvane edit <本地端口>"},
      {{"edit", "x"}, "端口 \"x\" 不合法"},
      {{"edit", "65536"}, "端口 65536 不合法，范围应为 1-65535"},
      {{"edit", "81"}, "未找到本地端口 81 对应的规则"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    RunOptions options;
    // Answers are waiting on stdin, yet usage, port and missing-rule errors come before any prompt
    // is printed.
    options.stdin_text = "\n\n\n";
    ExpectRefused(c.args, c.err, options);
  }
}

}  // namespace
}  // namespace portvane::testing

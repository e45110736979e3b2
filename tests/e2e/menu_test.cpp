// The interactive menu, with whole outputs compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "e2e/service_fixture.h"
#include "support/fixture.h"

namespace portvane::testing {
namespace {

class MenuTest : public E2E {
 protected:
  // status with the fixture's silent systemctl and journalctl.
  std::string StatusText(int rules) const {
    // The service and autostart labels stay empty because the fixture's systemctl prints nothing.
    return "realm 服务：\n开机自启：\nrealm 路径：" + Path("bin/realm") + "\n配置文件：" +
           Path("etc/realm/config.toml") + "\n规则数量：" + std::to_string(rules) + "\n";
  }
  // The menu always exits with status 0 and an empty stderr. Errors from menu items go to stdout
  // between the menus, as the cases below expect.
  void ExpectMenuRun(const std::string& input, const std::string& want, bool pipe = false) {
    RunOptions o;
    o.stdin_text = input;
    o.stdin_pipe = pipe;
    const auto r = Run({}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want);
  }
};

// Both end of input and "0" end the run after a single menu. Input after the 0 is never read, and
// no store directory is created.
TEST_F(MenuTest, EndsOnEmptyInputAndOnZero) {
  struct Case {
    const char* name;
    const char* input;
  };
  const Case kCases[] = {
      {"empty", ""}, {"0", "0\n"}, {"0 then more", "0\n1\n"}, {"0 without line feed", "0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectMenuRun(c.input, kMenu);
  }
  EXPECT_FALSE(Exists("etc/realm"));
}

// A last line without a line feed still runs its item. End of input then follows, so no further
// menu is shown.
TEST_F(MenuTest, LastLineWithoutLineFeedIsHandledThenEnds) {
  {
    SCOPED_TRACE("with line feed: menu again");
    ExpectMenuRun("1\n", kMenu + "暂无转发规则。\n" + kMenu);
  }
  {
    SCOPED_TRACE("without line feed: no second menu");
    ExpectMenuRun("1", kMenu + "暂无转发规则。\n");
  }
}

// Spaces, CR and U+3000 are trimmed and the rest must equal "7" exactly. So "07" and the
// full-width digit are invalid, while a valid choice shows status with 0 rules.
TEST_F(MenuTest, ChoiceIsTheWholeTrimmedLine) {
  struct Case {
    const char* name;
    const char* input;
    bool valid;  // item 7, else invalid
  };
  const Case kCases[] = {
      {"blanks", " 7 \n", true},
      {"CRLF", "7\r\n", true},
      {"U+3000", "\u30007\n", true},
      {"07", "07\n", false},
      {"11", "11\n", false},
      {"letter", "a\n", false},
      {"empty line", "\n", false},
      {"blank line", "  \n", false},
      {"1.", "1.\n", false},
      {"1 2", "1 2\n", false},
      {"full-width", "\uff17\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectMenuRun(c.input, kMenu + (c.valid ? StatusText(0) : "无效选择。\n") + kMenu);
  }
}

// Add asks for all three values even when input has run out. The empty answers reach add, which
// rejects the empty local port.
TEST_F(MenuTest, AddPromptsThenShowsTheCommandsError) {
  const std::string prompts = "本地端口: 远程地址: 远程端口: ";
  const std::string error = "错误：端口 \"\" 不合法\n";
  {
    SCOPED_TRACE("2 then end of input");
    ExpectMenuRun("2\n", kMenu + prompts + error + kMenu);
  }
  {
    SCOPED_TRACE("2 without line feed");
    ExpectMenuRun("2", kMenu + prompts + error);
  }
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(MenuTest, DeleteWithEmptyAnswerShowsErrorAndGoesOn) {
  ExpectMenuRun("3\n\n", kMenu + "要删除的本地端口: 错误：端口 \"\" 不合法\n" + kMenu);
}

// " 8080 " is accepted once trimmed. "-5" as the local port draws add's usage line instead of a
// port error.
TEST_F(MenuTest, AddPassesValuesInOrderAsTyped) {
  // Which check fails shows which value reached which argument of add.
  struct Case {
    const char* input;
    const char* error;
  };
  const Case kCases[] = {
      {"2\n 8080 \nexample.org\nabc\n", "端口 \"abc\" 不合法"},
      {"2\n8080\nbad/host\n80\n", "远程地址 \"bad/host\" 不合法"},
      {"2\n-5\nexample.org\n80\n",
       "用法：portvane add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    ExpectMenuRun(c.input, kMenu + "本地端口: 远程地址: 远程端口: 错误：" + c.error + "\n" + kMenu);
  }
  EXPECT_EQ(Calls("systemctl"), "");
}

// Items 2 to 6 ask their questions before refusing. Items 8 to 10 refuse without a prompt. In
// every case the menu goes on.
TEST_F(MenuTest, OtherUsersGetTheCommandsRootError) {
  struct Case {
    const char* input;
    const char* prompts;
  };
  const Case kCases[] = {
      {"2\n8080\nexample.org\n80\n", "本地端口: 远程地址: 远程端口: "},
      {"3\n8080\n", "要删除的本地端口: "},
      {"4\n8080\n", "要修改的本地端口: "},
      {"5\n8080\n", "要启用的本地端口: "},
      {"6\n8080\n", "要禁用的本地端口: "},
      {"8\n", ""},
      {"9\n", ""},
      {"10\n", ""},
  };
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true)}));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    RunOptions o;
    o.stdin_text = c.input;
    o.as_nobody = true;
    const auto r = Run({}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kMenu + c.prompts + "错误：" + kRootError + "\n" + kMenu);
  }
  EXPECT_EQ(Calls("systemctl"), "");
}

// Item 7 works without root and counts the one stored rule.
TEST_F(MenuTest, ListAndStatusWorkForOtherUsers) {
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true)}));
  RunOptions o;
  o.stdin_text = "7\n0\n";
  o.as_nobody = true;
  const auto r = Run({}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kMenu + StatusText(1) + kMenu);
}

// The edit prompts read from the same input as the menu, whether it comes from a file or a pipe.
// Empty answers keep each value, and each run restarts realm once, hence two restart calls.
TEST_F(MenuTest, EditScriptSharesTheMenusReader) {
  WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(8080, true)}));
  const std::string want =
      kMenu + "要修改的本地端口: " + "当前规则：\n0.0.0.0:8080 -> 10.0.0.2:443\n\n" +
      "新的本地端口，回车保留 [8080]: 新的远程地址，回车保留 [10.0.0.2]: "
      "新的远程端口，回车保留 [443]: " +
      "已修改转发规则：0.0.0.0:8080 -> 10.0.0.2:443\nrealm 服务已重启。\n" + kMenu;
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    ExpectMenuRun("4\n8080\n\n\n\n0\n", want, pipe);
  }
  EXPECT_EQ(Calls("systemctl"), "restart realm\nrestart realm\n");
}

}  // namespace
}  // namespace portvane::testing

// Command dispatch and help, driven through the built binary.
#include <string>
#include <vector>

#include "support/fixture.h"

namespace portvane::testing {
namespace {

// Builds the expected help: the heading, each usage line indented by two spaces and prefixed with
// the given name, then a blank line and the note about the menu; helpFor("pv") begins "用法：\n  pv
// install\n".
std::string helpFor(const std::string& name) {
  std::string text = "用法：\n";
  for (const char* usage :
       {"install", "add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>",
        "list [--json]", "del <本地端口>", "edit <本地端口>", "enable <本地端口>",
        "disable <本地端口>", "status", "restart", "update [realm|self|all]", "uninstall"}) {
    text += "  " + name + " " + usage + "\n";
  }
  return text + "\n直接运行 " + name + " 会进入交互式菜单。\n";
}

class HelpTest : public E2E {};

TEST_F(HelpTest, HelpWordsPrintTheSameTextAndIgnoreFurtherWords) {
  const std::vector<std::vector<std::string>> kArgs = {
      {"help"}, {"-h"}, {"--help"}, {"help", "list", "--bogus"}, {"-h", "x"}};
  for (const auto& args : kArgs) {
    // The trace reads, for example, "help +2": the first word and how many words follow it.
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    RunOptions options;
    options.argv0 = "/usr/local/bin/portvane";
    RunResult r = Run(args, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, helpFor("portvane"));
    EXPECT_EQ(r.err, "");
  }
  // Help touches neither the store nor the service.
  EXPECT_FALSE(Exists("etc/realm/portvane.json"));
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(HelpTest, HelpNamesTheInvocationBaseName) {
  struct Case {
    const char* argv0;
    const char* name;
  };
  // The name is argv0's last path element: a trailing slash is dropped ("./x/" gives "x") and a
  // path of only slashes gives "/".
  const Case kCases[] = {
      {"/usr/local/bin/portvane", "portvane"},
      {"./portvane", "portvane"},
      {"./x/", "x"},
      {"///", "/"},
      {"pv", "pv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv0);
    RunOptions options;
    options.argv0 = c.argv0;
    RunResult r = Run({"help"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, helpFor(c.name));
  }
}

TEST_F(HelpTest, UnknownCommandNamesPortvaneWhateverTheInvocation) {
  struct Case {
    const char* word;
    const char* err;
  };
  // Matching is exact and case-sensitive with no prefix matching, and the message always says
  // portvane, whatever argv0 is.
  const Case kCases[] = {
      {"LIST", "错误：未知命令：LIST，运行 portvane help 查看用法\n"},
      {"--list", "错误：未知命令：--list，运行 portvane help 查看用法\n"},
      {"", "错误：未知命令：，运行 portvane help 查看用法\n"},
      {"lis", "错误：未知命令：lis，运行 portvane help 查看用法\n"},
      {"HELP", "错误：未知命令：HELP，运行 portvane help 查看用法\n"},
      {"a b\"c", "错误：未知命令：a b\"c，运行 portvane help 查看用法\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    RunOptions options;
    options.argv0 = "/opt/other-name";
    // A valid command word after the unknown one is not tried.
    RunResult r = Run({c.word, "list"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(Exists("etc/realm/portvane.json"));
}

TEST_F(HelpTest, NoWordsStartsTheMenu) {
  RunResult r = Run({}, "0\n");
  EXPECT_EQ(r.status, 0);
  // Compares only the leading bytes, as many as the title line holds, since the rest of the menu
  // is not checked.
  EXPECT_EQ(r.out.substr(0, std::string("\nRealm 管理器\n").size()), "\nRealm 管理器\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace portvane::testing

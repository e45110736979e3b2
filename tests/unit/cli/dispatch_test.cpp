/*
 * Checks cli::Run directly through the command fixture. The usage text it prints must begin with
 * the base name of the given invocation path. An unknown command word must come back in the error
 * exactly as typed, with nothing written to out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli_fixture.h"

namespace portvane::cli {
namespace {

// Base names the process launcher cannot produce in an end-to-end run (an
// empty invocation path) are driven through Run directly.
using RunTest = testing::CommandTest;

// Trailing slashes are dropped before the last path component is taken: "./x/" gives "x", "///"
// gives "/", and an empty path gives ".".
TEST_F(RunTest, HelpUsesTheBaseNameOfTheInvocationPath) {
  struct Case {
    const char* argv0;
    const char* first_line;
  };
  const Case kCases[] = {
      {"", "  . install\n"},
      {"///", "  / install\n"},
      {"./x/", "  x install\n"},
      {"/usr/local/bin/portvane", "  portvane install\n"},
  };
  // Words after --help are not looked at, so "ignored" causes no error.
  const std::vector<std::string> words = {"--help", "ignored"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.argv0);
    util::StringReader in("");
    util::StringWriter out;
    ASSERT_TRUE(cli::Run(Ctx(), c.argv0, words, in, out).has_value());
    std::string want_start = std::string("用法：\n") + c.first_line;
    EXPECT_EQ(out.text().substr(0, want_start.size()), want_start);
  }
}

TEST_F(RunTest, UnknownWordIsInsertedAsTyped) {
  const std::vector<std::string> words = {"Add\t"};
  util::StringReader in("");
  util::StringWriter out;
  auto result = cli::Run(Ctx(), "portvane", words, in, out);
  ASSERT_FALSE(result.has_value());
  // The word keeps its case and its tab; it is not lower-cased or trimmed before the lookup or in
  // the message.
  EXPECT_EQ(result.error().text(), "未知命令：Add\t，运行 portvane help 查看用法");
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace portvane::cli

// The menu's reading: value prompts, read failures and the end of the input.
// (Choices that run commands are covered end to end.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/menu.h"
#include "cli_fixture.h"
#include "util/io.h"

namespace portvane::cli {
namespace {

// The full menu printed before each choice. Its repetitions in the expected output count how often
// the menu was shown.
const std::string kMenu =
    "\nRealm 管理器\n\n1. 查看转发规则\n2. 添加转发规则\n3. 删除转发规则\n4. 修改转发规则\n"
    "5. 启用规则\n6. 禁用规则\n7. 查看服务状态\n8. 重启 realm\n9. 更新 realm\n10. 卸载\n0. 退出\n"
    "\n请选择: ";

// Serves `text`, then fails every further read.
class BrokenAfter : public util::Reader {
 public:
  explicit BrokenAfter(std::string text) : text_(std::move(text)) {}
  util::Result<size_t> Read(std::span<char> buffer) override {
    if (pos_ < text_.size()) {
      // Copies at most the buffer's size, so a long text is served over several reads before the
      // failure.
      const size_t n = std::min(buffer.size(), text_.size() - pos_);
      text_.copy(buffer.data(), n, pos_);
      pos_ += n;
      return n;
    }
    return util::Fail(util::Error("read /dev/stdin: Input/output error"));
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

TEST(ReadMenuValue, TrimsCompleteAndUnfinishedLines) {
  struct Case {
    const char* input;
    const char* want;
  };
  // ASCII and Unicode spaces, such as U+3000 and U+00A0, are trimmed. A last line without its line
  // feed is returned as it is. Empty input gives an empty value, not an error.
  const Case kCases[] = {
      {" 8080 \r\n", "8080"}, {"\u3000a b\u00a0\n", "a b"}, {"tail", "tail"}, {"", ""}, {"\n", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    util::StringReader source(c.input);
    util::LineReader in(source);
    util::StringWriter out;
    auto value = readMenuValue(in, out, "端口: ");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.want);
    EXPECT_EQ(out.text(), "端口: ");
  }
}

TEST(ReadMenuValue, ReadFailureIsReturned) {
  BrokenAfter source("");
  util::LineReader in(source);
  util::StringWriter out;
  auto value = readMenuValue(in, out, "端口: ");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), "read /dev/stdin: Input/output error");
}

TEST(MenuPort, PassesTheValueOrTheReadError) {
  std::vector<std::string> seen;
  // Always fails, so menuPort's result here is the action's own error passed through.
  const PortAction record = [&seen](const std::string& port) -> util::Result<> {
    seen.push_back(port);
    return util::Fail("action failed");
  };
  {
    util::StringReader source(" 80 \n");
    util::LineReader in(source);
    util::StringWriter out;
    auto r = menuPort(in, out, "p: ", record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "action failed");
    EXPECT_EQ(seen, std::vector<std::string>{"80"});
  }
  {
    BrokenAfter source("");
    util::LineReader in(source);
    util::StringWriter out;
    auto r = menuPort(in, out, "p: ", record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "read /dev/stdin: Input/output error");
    // When the value cannot be read, the action is not called.
    EXPECT_EQ(seen.size(), 1u);  // the action did not run again
  }
}

using MenuAdd = testing::CommandTest;
using Menu = testing::CommandTest;

TEST_F(MenuAdd, StopsAtTheFirstReadFailure) {
  BrokenAfter source("8080\n");
  util::LineReader in(source);
  util::StringWriter out;
  auto r = menuAdd(Ctx(), in, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /dev/stdin: Input/output error");
  // Both prompts were printed: the port came from the served text and the second read failed, so
  // no rule was added.
  EXPECT_EQ(out.text(), "本地端口: 远程地址: ");
}

TEST_F(Menu, ReadFailureOfTheChoiceEndsTheMenu) {
  BrokenAfter source("");
  util::StringWriter out;
  auto r = cli::Menu(Ctx(), source, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read /dev/stdin: Input/output error");
  // The menu is printed once, and the failed choice read ends Menu with that error.
  EXPECT_EQ(out.text(), kMenu);
}

TEST_F(Menu, ValuePromptFailureIsShownThenTheChoiceReadFails) {
  BrokenAfter source("x\n3\n");
  util::StringWriter out;
  auto r = cli::Menu(Ctx(), source, out);
  ASSERT_FALSE(r.has_value());
  // "x" is an invalid choice and brings the menu back. "3" asks for a port, whose read fails; that
  // error is printed and the menu shown again. The next choice read fails and ends Menu.
  EXPECT_EQ(out.text(), kMenu + "无效选择。\n" + kMenu +
                            "要删除的本地端口: 错误：read /dev/stdin: Input/output error\n" +
                            kMenu);
}

TEST_F(Menu, ReusesALargeEnoughLineReader) {
  // Lines buffered ahead in the caller's reader must reach the menu.
  util::StringReader source("x\n0\n");
  util::LineReader shared(source);
  // This read pulls all of "x\n0\n" into shared's buffer. Menu must read from this same reader, or
  // the "0" still buffered here would be lost.
  auto first = shared.ReadLine();  // buffers everything
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, "x\n");
  util::StringWriter out;
  ASSERT_TRUE(cli::Menu(Ctx(), shared, out).has_value());
  // "x" was already taken, so Menu reads "0", shows the menu once and returns success.
  EXPECT_EQ(out.text(), kMenu);
}

}  // namespace
}  // namespace portvane::cli

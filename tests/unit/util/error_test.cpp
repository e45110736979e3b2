/*
 * Checks util::Error: Wrap puts the cause's text in place of the last "%w", or after the message
 * when there is none, and keeps the cause as a chain reachable through cause(); Sys and Sys2 build
 * "operation path: system message" texts from an errno; Fail converts into a failed Result.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace portvane::util {
namespace {

TEST(ErrorTest, WrapPutsTheCauseInPlaceOfTheLastW) {
  struct Case {
    const char* message;
    const char* want;
  };
  // Worked: in "名称 %w 失败：%w" only the second %w is replaced, so the first stays in the text
  // literally.
  const Case kCases[] = {
      {"创建 /etc/realm 失败：%w", "创建 /etc/realm 失败：mkdir /etc/realm: Permission denied"},
      // Only the last "%w" is the cause's place; an earlier one is text.
      {"名称 %w 失败：%w", "名称 %w 失败：mkdir /etc/realm: Permission denied"},
      {"%w", "mkdir /etc/realm: Permission denied"},
      // No place at all: the cause's text still shows.
      {"失败：", "失败：mkdir /etc/realm: Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // EACCES gives the C library's "Permission denied", the text every case expects after "mkdir
    // /etc/realm: ".
    Error e = Error::Wrap(c.message, Error::Sys("mkdir", "/etc/realm", EACCES));
    EXPECT_EQ(e.text(), c.want);
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->text(), "mkdir /etc/realm: Permission denied");
  }
}

// Each Wrap keeps its inner error whole, so text() joins all three levels while cause() walks them
// one at a time and ends in nullptr.
TEST(ErrorTest, WrapKeepsTheWholeChain) {
  Error inner("底层");
  Error middle = Error::Wrap("中间：%w", inner);
  Error outer = Error::Wrap("外层：%w", middle);
  EXPECT_EQ(outer.text(), "外层：中间：底层");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "中间：底层");
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), "底层");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(ErrorTest, NewErrorHasNoCause) {
  Error e("端口 \"x\" 不合法");
  EXPECT_EQ(e.text(), "端口 \"x\" 不合法");
  EXPECT_EQ(e.cause(), nullptr);
}

TEST(ErrorTest, SystemMessages) {
  EXPECT_EQ(Error::Sys("open", "/x", ENOENT).text(), "open /x: No such file or directory");
  // Sys2 puts both paths, separated by a space, before the colon and the system message.
  EXPECT_EQ(Error::Sys2("rename", "/a", "/b", EACCES).text(), "rename /a /b: Permission denied");
  EXPECT_EQ(Error::Sys("read", "/dev/stdin", EIO).text(), "read /dev/stdin: Input/output error");
}

TEST(ErrorTest, FailCarriesTheError) {
  // The value of Fail converts into the lambda's Result<int> return type as a failure carrying the
  // message.
  auto f = []() -> Result<int> { return Fail("坏了"); };
  auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "坏了");
}

}  // namespace
}  // namespace portvane::util

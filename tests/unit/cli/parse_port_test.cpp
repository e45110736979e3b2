/*
 * Checks that parsePort turns each accepted text into its port and refuses each bad text with its
 * exact message. Surrounding blanks, including tab, line feed and U+3000, are trimmed. A plus sign
 * and leading zeros are allowed. Full-width digits, hex and inner blanks are refused. A text that
 * is not a decimal integer fitting int64_t gets the message quoting the raw text (escaped, as in
 * 8\t0). A number that fits but lies outside 1-65535 gets the range message, so
 * 9223372036854775807 is out of range while one more is not a number at all.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/rule_steps.h"

namespace portvane::cli {
namespace {

TEST(ParsePortTest, Accepts) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case kCases[] = {
      {"80", 80},
      {" 80 ", 80},
      {"+80", 80},
      {"080", 80},
      {"1", 1},
      {"65535", 65535},
      {"\t443\n", 443},
      {"\u300080\u3000", 80},
      {"00000000000000000000000000022", 22},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parsePort(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParsePortTest, Rejects) {
  struct Case {
    std::string text;
    const char* want;
  };
  const Case kCases[] = {
      {"8\t0", "端口 \"8\\t0\" 不合法"},
      {" x ", "端口 \" x \" 不合法"},
      {"", "端口 \"\" 不合法"},
      {"   ", "端口 \"   \" 不合法"},
      {"+", "端口 \"+\" 不合法"},
      {"-", "端口 \"-\" 不合法"},
      {"+-8", "端口 \"+-8\" 不合法"},
      {"80x", "端口 \"80x\" 不合法"},
      {"8 0", "端口 \"8 0\" 不合法"},
      {"0x50", "端口 \"0x50\" 不合法"},
      {"８０", "端口 \"８０\" 不合法"},
      {"99999999999999999999", "端口 \"99999999999999999999\" 不合法"},
      {"9223372036854775808", "端口 \"9223372036854775808\" 不合法"},
      {"-9223372036854775809", "端口 \"-9223372036854775809\" 不合法"},
      {"0", "端口 0 不合法，范围应为 1-65535"},
      {"65536", "端口 65536 不合法，范围应为 1-65535"},
      {"-5", "端口 -5 不合法，范围应为 1-65535"},
      {"9223372036854775807", "端口 9223372036854775807 不合法，范围应为 1-65535"},
      {"-9223372036854775808", "端口 -9223372036854775808 不合法，范围应为 1-65535"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto got = parsePort(c.text);
    // ASSERT_FALSE ends the test if a text is accepted, so error() is only read on a failed
    // result.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace portvane::cli

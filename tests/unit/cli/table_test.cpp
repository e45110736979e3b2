/*
 * Tests AlignColumns, which pads each tab-separated cell except a line's last to its column's
 * widest cell plus padding. Widths count code points, not bytes.
 */
#include "cli/table.h"

#include <gtest/gtest.h>

#include <string>

namespace portvane::cli {
namespace {

TEST(AlignColumnsTest, RuleTableCountsCodePoints) {
  // Widths 6, 14, 15 and 9: each Chinese character counts as one.
  std::string got = AlignColumns(
      "ID\t本地监听\t远程目标\t协议\t状态\n"
      "8080\t0.0.0.0:8080\t192.0.2.10:80\tTCP/UDP\tenabled\n");
  // The header cells are 2, 4, 4 and 2 code points wide, so ID gets 6-2=4 spaces and 本地监听 gets
  // 14-4=10.
  EXPECT_EQ(got, "ID" + std::string(4, ' ') + "本地监听" + std::string(10, ' ') + "远程目标" +
                     std::string(11, ' ') + "协议" + std::string(7, ' ') + "状态\n" +
                     "8080  0.0.0.0:8080  192.0.2.10:80  TCP/UDP  enabled\n");
}

TEST(AlignColumnsTest, Cases) {
  struct Case {
    const char* label;
    const char* text;
    size_t padding;
    const char* want;
  };
  // With padding 0 a column is exactly its widest cell. \xff counts as one code point, so in its
  // column under the two-wide ab it is followed by one space.
  const Case kCases[] = {
      {"empty", "", 2, ""},
      {"no tabs", "a\nbb\n", 2, "a\nbb\n"},
      {"last cell never padded", "a\tb\naaa\tc\n", 2, "a    b\naaa  c\n"},
      {"widest cell in a later row", "x\ty\nlonger\tz\n", 1, "x      y\nlonger z\n"},
      {"empty cells", "\t\tend\n", 2, "    end\n"},
      {"line without final line feed", "a\tb\nccc\td", 2, "a    b\nccc  d"},
      {"invalid byte counts as one", "\xff\tb\nab\tc\n", 0, "\xff b\nabc\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(AlignColumns(c.text, c.padding), c.want);
  }
}

}  // namespace
}  // namespace portvane::cli

// askYesNo: which answers count as yes.
#include <gtest/gtest.h>

#include <string>

#include "cli/prompt.h"
#include "util/io.h"

namespace portvane::cli {
namespace {

// Surrounding whitespace is trimmed, including CR, tab, U+00A0 and U+3000. Only "y" or "yes" in
// any letter case count as yes. A last line without its line feed, such as "y", counts as no.
TEST(AskYesNo, OnlyCompleteYesLinesAreYes) {
  struct Case {
    const char* input;
    bool want;
  };
  const Case kCases[] = {
      {"y\n", true},     {"Y\n", true},
      {"yes\n", true},   {"YES\n", true},
      {"Yes\n", true},   {"  yes \r\n", true},
      {"\ty\t\n", true}, {"\u00a0y\u3000\n", true},
      {"ye\n", false},   {"yes please\n", false},
      {"n\n", false},    {"\n", false},
      {"是\n", false},   {"y", false},
      {"", false},       {"y y\n", false},
      {"yy\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    util::StringReader source(c.input);
    util::LineReader in(source);
    util::StringWriter out;
    // The prompt is written once for each question, whatever the answer.
    EXPECT_EQ(askYesNo(in, out, "删除？ "), c.want);
    EXPECT_EQ(out.text(), "删除？ ");
  }
}

class FailingReader : public util::Reader {
 public:
  util::Result<size_t> Read(std::span<char>) override {
    // Fails every read, so askYesNo never sees a line.
    return util::Fail(util::Error("read /dev/stdin: Input/output error"));
  }
};

TEST(AskYesNo, ReadFailureIsNo) {
  FailingReader source;
  util::LineReader in(source);
  util::StringWriter out;
  // A failed read counts as no and is not reported as an error.
  EXPECT_FALSE(askYesNo(in, out, "q "));
  EXPECT_EQ(out.text(), "q ");
}

TEST(AskYesNo, EachQuestionTakesOneLine) {
  util::StringReader source("y\nn\nyes\n");
  util::LineReader in(source);
  util::StringWriter out;
  // Each call takes exactly one line; the fourth call finds the end of input and answers no.
  EXPECT_TRUE(askYesNo(in, out, "1 "));
  EXPECT_FALSE(askYesNo(in, out, "2 "));
  EXPECT_TRUE(askYesNo(in, out, "3 "));
  EXPECT_FALSE(askYesNo(in, out, "4 "));
  EXPECT_EQ(out.text(), "1 2 3 4 ");
}

}  // namespace
}  // namespace portvane::cli

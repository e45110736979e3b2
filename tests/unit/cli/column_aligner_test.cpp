// The aligner fed in pieces: the same text as aligning it whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/table.h"

namespace portvane::cli {
namespace {

// All pieces are measured before any is appended, since a later piece can widen a column of an
// earlier one. The pieces must then align exactly as the joined text does.
TEST(ColumnAlignerTest, PiecesAlignLikeTheWholeText) {
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
  };
  const Case kCases[] = {
      {"widest cell in the last piece", {"ID\t本地\tx\n", "1\t2\t3\n", "8080\t0.0.0.0:8080\tz\n"}},
      {"pieces of several lines", {"a\tb\nccc\td\n", "\t\tend\n", "e\tffff\tg\n"}},
      {"more cells in a later piece", {"a\tb\n", "c\td\te\tf\n"}},
      {"invalid byte counts as one", {"\xff\xfe\tb\n", "abc\tc\n"}},
      {"last piece without a line feed", {"a\tb\n", "ccc\td"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ColumnAligner aligner;
    std::string whole;
    for (const auto& piece : c.pieces) {
      aligner.Measure(piece);
      whole += piece;
    }
    std::string out;
    for (const auto& piece : c.pieces) aligner.Append(piece, out);
    // AlignColumns on the whole text is the reference output for each case.
    EXPECT_EQ(out, AlignColumns(whole));
  }
}

}  // namespace
}  // namespace portvane::cli

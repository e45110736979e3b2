// The rule list written as JSON in pieces: the same text as RulesJson and a
// line feed, in bounded writes, stopped by the first failed write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/store.h"
#include "support/piece_writer.h"

namespace portvane::config {
namespace {

// Keeps each write as one piece; the write numbered fail_at (from 0) fails.
using portvane::testing::PieceWriter;

// About 600 KiB of JSON, with strings that need escaping.
std::vector<Rule> manyRules() {
  std::vector<Rule> rules;
  for (int i = 0; i < 3000; ++i) {
    rules.push_back(Rule{std::to_string(i + 1), "0.0.0.0", i + 1,
                         i % 2 ? "a<b>&\"\\\xff\u2028" : "远程.example.net", 80, i % 3 == 0, true,
                         i % 5 != 0});
  }
  return rules;
}

TEST(WriteRulesJsonTest, SameTextAsRulesJsonAndALineFeed) {
  struct Case {
    const char* label;
    std::optional<std::vector<Rule>> rules;
    size_t min_pieces;
  };
  const Case kCases[] = {
      {"absent", std::nullopt, 1},
      {"empty", std::vector<Rule>{}, 1},
      {"one rule", std::vector<Rule>{Rule{"1", "::", 1, "h", 2, true, false, true}}, 1},
      {"many rules", manyRules(), 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    PieceWriter out;
    auto written = WriteRulesJson(c.rules, out);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(out.all(), RulesJson(c.rules) + "\n");
    EXPECT_GE(out.pieces().size(), c.min_pieces);
    for (const auto& piece : out.pieces()) EXPECT_LE(piece.size(), 64u * 1024 + 1024);
  }
}

TEST(WriteRulesJsonTest, FirstFailedWriteIsReturnedAndEndsIt) {
  const int kFailAts[] = {0, 2};
  for (int fail_at : kFailAts) {
    SCOPED_TRACE(fail_at);
    PieceWriter out(fail_at);
    auto written = WriteRulesJson(manyRules(), out);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), PieceWriter::kFailure);
    EXPECT_EQ(out.calls(), fail_at + 1);
  }
}

}  // namespace
}  // namespace portvane::config

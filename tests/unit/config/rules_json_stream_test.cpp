// The rule list written as JSON in pieces: the same text as RulesJson and a
// line feed, in bounded writes, stopped by the first failed write.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/store.h"

namespace portvane::config {
namespace {

// Keeps each write as one piece; the write numbered fail_at (from 0) fails.
class PieceWriter : public util::Writer {
 public:
  explicit PieceWriter(int fail_at = -1) : fail_at_(fail_at) {}
  util::Result<> Write(std::string_view bytes) override {
    ++calls_;
    if (static_cast<int>(pieces_.size()) == fail_at_) return util::Fail("write /dev/stdout: EPIPE");
    pieces_.emplace_back(bytes);
    return {};
  }
  const std::vector<std::string>& pieces() const { return pieces_; }
  int calls() const { return calls_; }
  std::string all() const {
    std::string text;
    for (const auto& p : pieces_) text += p;
    return text;
  }

 private:
  int fail_at_;
  int calls_ = 0;
  std::vector<std::string> pieces_;
};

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
    EXPECT_EQ(written.error().text(), "write /dev/stdout: EPIPE");
    EXPECT_EQ(out.calls(), fail_at + 1);
  }
}

}  // namespace
}  // namespace portvane::config

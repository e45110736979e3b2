// The rule table of a large store: aligned exactly as the whole text would
// be, written out in bounded pieces, and stopped by the first failed write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/list.h"
#include "cli/table.h"
#include "support/piece_writer.h"

namespace portvane::cli {
namespace {

// Keeps each write as one piece; the write numbered fail_at (from 0) fails.
using portvane::testing::PieceWriter;

// 3000 rules, about 190 KiB of table: the widest remote cell (Chinese
// characters, counted as one each) is in the last row, and one host holds a
// tab, which is shown as an escape (and so never cuts an extra column).
config::Config largeStore() {
  config::Config config = config::DefaultConfig();
  for (int i = 0; i < 3000; ++i) {
    config.rules->push_back(config::Rule{std::to_string(1024 + i), "0.0.0.0", 1024 + i,
                                         "backend-" + std::to_string(i % 97) + ".example.net",
                                         1 + i % 65535, true, true, i % 5 != 0});
  }
  config.rules->at(1500).remote_host = "tab\there";
  config.rules->back().remote_host = "很长的远程主机名称很长的远程主机名称.example.net";
  return config;
}

// The table as one text through AlignColumns.
std::string wholeTable(const config::Config& config) {
  std::string text = "ID\t本地监听\t远程目标\t协议\t状态\n";
  for (const auto& r : *config.rules) {
    const std::string remote = r.remote_host == "tab\there" ? "tab\\there" : r.remote_host;
    text += r.id + "\t" + r.listen_host + ":" + std::to_string(r.listen_port) + "\t" + remote +
            ":" + std::to_string(r.remote_port) + "\tTCP/UDP\t" +
            (r.enabled ? "enabled" : "disabled") + "\n";
  }
  return AlignColumns(text);
}

TEST(PrintRulesTest, LargeTableMatchesTheWholeTextInBoundedPieces) {
  const config::Config config = largeStore();
  PieceWriter out;
  auto printed = printRules(false, out, config);
  ASSERT_TRUE(printed.has_value()) << printed.error().text();
  EXPECT_EQ(out.all(), wholeTable(config));
  EXPECT_GT(out.pieces().size(), 2u);
  for (const auto& piece : out.pieces()) EXPECT_LE(piece.size(), 64u * 1024 + 1024);
}

TEST(PrintRulesTest, FirstFailedWriteEndsTheTable) {
  const config::Config config = largeStore();
  PieceWriter out(/*fail_at=*/1);
  auto printed = printRules(false, out, config);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(printed.error().text(), PieceWriter::kFailure);
  EXPECT_EQ(out.pieces().size(), 1u);
  EXPECT_EQ(out.failed(), 1);
}

TEST(PrintRulesTest, JsonIsTheRuleListAndALineFeed) {
  const config::Config config = largeStore();
  PieceWriter out;
  ASSERT_TRUE(printRules(true, out, config).has_value());
  EXPECT_EQ(out.all(), config::RulesJson(config.rules) + "\n");
}

}  // namespace
}  // namespace portvane::cli

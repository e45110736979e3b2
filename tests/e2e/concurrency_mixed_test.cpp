// Fifty rule changes of four kinds started at once end as if they had run one
// after another: every change lands exactly once and realm's configuration
// is the rendering of the final store.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

class ConcurrencyMixedTest : public RulesE2E {};

TEST_F(ConcurrencyMixedTest, MixedChangesEqualSomeSerialOrder) {
  // The changes touch distinct rules, so they commute except for the order
  // in which the adds are appended: every serial order gives the kept rules
  // in their old order, with their new flags, followed by the twenty added
  // rules in the order the adds ran.
  constexpr int kEach = 10;
  constexpr int kAdds = 20;
  std::vector<TestRule> before;
  std::vector<TestRule> kept;
  std::vector<std::vector<std::string>> runs;
  for (int i = 0; i < kEach; ++i) {
    TestRule deleted = MakeRule(30000 + i, "192.0.2.1", 80);
    TestRule enabled = MakeRule(30100 + i, "192.0.2.2", 81, false);
    TestRule disabled = MakeRule(30200 + i, "192.0.2.3", 82);
    TestRule untouched = MakeRule(30300 + i, "192.0.2.4", 83, i % 2 == 0);
    for (const TestRule& r : {deleted, enabled, disabled, untouched}) before.push_back(r);
    enabled.enabled = true;
    disabled.enabled = false;
    for (const TestRule& r : {enabled, disabled, untouched}) kept.push_back(r);
    runs.push_back({"del", std::to_string(deleted.listen_port)});
    runs.push_back({"enable", std::to_string(enabled.listen_port)});
    runs.push_back({"disable", std::to_string(disabled.listen_port)});
  }
  std::map<int64_t, TestRule> added;
  for (int i = 0; i < kAdds; ++i) {
    TestRule r = MakeRule(31000 + i, "203.0.113." + std::to_string(i + 1), 1000 + i);
    added[r.listen_port] = r;
    runs.push_back(
        {"add", std::to_string(r.listen_port), r.remote_host, std::to_string(r.remote_port)});
  }
  std::shuffle(runs.begin(), runs.end(), std::mt19937(7));
  Seed(before);

  std::vector<RunResult> results(runs.size());
  {
    // Every run is started before any is waited for.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < runs.size(); ++i) {
      threads.emplace_back([this, &results, &runs, i] { results[i] = Run(runs[i]); });
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(runs[i][0] + " " + runs[i][1]);
    EXPECT_EQ(results[i].status, 0);
    ExpectQuietOrWaited(results[i]);
  }

  const std::string store = StoreText();
  auto json = nlohmann::json::parse(store, nullptr, false);
  ASSERT_TRUE(json.is_object() && json["rules"].is_array()) << store;
  std::vector<TestRule> after;
  for (const auto& r : json["rules"]) {
    ASSERT_TRUE(r.is_object());
    after.push_back({r.value("id", ""), r.value("listen_host", ""), r.value("listen_port", 0),
                     r.value("remote_host", ""), r.value("remote_port", 0),
                     r.value("enabled", false)});
  }
  ASSERT_EQ(after.size(), kept.size() + kAdds);
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept[i].listen_port);
    EXPECT_EQ(after[i].listen_port, kept[i].listen_port);
    EXPECT_EQ(after[i].enabled, kept[i].enabled);
  }
  std::map<int64_t, int> seen;
  for (size_t i = kept.size(); i < after.size(); ++i) {
    SCOPED_TRACE(after[i].listen_port);
    ASSERT_TRUE(added.contains(after[i].listen_port)) << "not one of the added rules";
    EXPECT_EQ(++seen[after[i].listen_port], 1) << "added twice";
    const TestRule& want = added[after[i].listen_port];
    EXPECT_EQ(after[i].remote_host, want.remote_host);
    EXPECT_EQ(after[i].remote_port, want.remote_port);
    EXPECT_TRUE(after[i].enabled);
  }
  // Whole files: the store in the tool's own layout, and realm's
  // configuration rendered from exactly that store.
  EXPECT_EQ(store, StoreFor(after));
  EXPECT_EQ(RenderText(), RenderFor(after));
  std::string restarts;
  for (size_t i = 0; i < runs.size(); ++i) restarts += "restart realm\n";
  EXPECT_EQ(Calls("systemctl"), restarts);
}

}  // namespace
}  // namespace portvane::testing

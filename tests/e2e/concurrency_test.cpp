// Rule changes started at the same moment must all survive: each run holds
// the store lock from loading the store until realm has been restarted.
#include <string>
#include <thread>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

class ConcurrencyTest : public RulesE2E {};

TEST_F(ConcurrencyTest, SimultaneousAddsAllLand) {
  Seed({});
  constexpr int kRuns = 20;
  constexpr int kFirstPort = 20001;
  std::vector<RunResult> results(kRuns);
  {
    // Every run is started before any is waited for.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([this, &results, i] {
        results[i] = Run({"add", std::to_string(kFirstPort + i), "10.0.0.2", "443"});
      });
    }
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 0);
    ExpectQuietOrWaited(results[i]);
  }
  const std::string store = StoreText();
  const std::string render = RenderText();
  for (int i = 0; i < kRuns; ++i) {
    const std::string port = std::to_string(kFirstPort + i);
    SCOPED_TRACE(port);
    EXPECT_NE(store.find("\"listen_port\": " + port + ",\n"), std::string::npos);
    EXPECT_NE(render.find("listen = \"0.0.0.0:" + port + "\"\n"), std::string::npos);
  }
  // Whatever the order of the runs, the store holds exactly twenty rules.
  size_t rules = 0;
  for (size_t pos = 0; (pos = store.find("\"id\": ", pos)) != std::string::npos; ++pos) ++rules;
  EXPECT_EQ(rules, static_cast<size_t>(kRuns));
  std::string restarts;
  for (int i = 0; i < kRuns; ++i) restarts += "restart realm\n";
  EXPECT_EQ(Calls("systemctl"), restarts);
}

}  // namespace
}  // namespace portvane::testing

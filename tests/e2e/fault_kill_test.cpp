// A rule change killed with SIGKILL at a random moment, again and again: the
// store always reads as either the old or the new store, realm's
// configuration is never ahead of it, and at most the killed run's own
// temporary file is left behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"
#include "support/fault_injection.h"

namespace portvane::testing {
namespace {

class FaultKillTest : public RulesE2E {
 protected:
  // The same environment the fixture gives its runs (see fixture.h).
  std::vector<std::string> Environment() const {
    return {"PORTVANE_ETC_DIR=" + Path("etc/realm"),
            "PORTVANE_BIN_DIR=" + Path("bin"),
            "PORTVANE_SERVICE_PATH=" + Path("systemd/realm.service"),
            "TMPDIR=" + Path("tmp"),
            "PATH=" + Path("fakebin") + ":" + Path("hostbin"),
            "LANG=C.UTF-8",
            "HOME=" + root()};
  }
};

struct Step {
  std::vector<std::string> args;
  std::vector<TestRule> after;
};

TEST_F(FaultKillTest, KilledChangesLeaveTheOldOrTheNewStore) {
  // Large enough that reading, writing and syncing the store take a
  // noticeable part of each run, so that kills land inside the save.
  constexpr int kRules = 3000;
  constexpr int kIterations = 200;
  constexpr int64_t kFirstPort = 20000;
  constexpr int64_t kToggled = kFirstPort + kRules / 2;
  constexpr int64_t kAdded = 19999;

  std::vector<TestRule> current;
  for (int i = 0; i < kRules; ++i) {
    current.push_back(MakeRule(kFirstPort + i, "192.0.2." + std::to_string(i % 250 + 1),
                               1000 + i % 50000, i % 3 != 0));
  }
  Seed(current);
  WriteFile("etc/realm/config.toml", RenderFor(current));

  // Alternately toggle one rule and add or remove another, deciding from the
  // store as it is now, so that every command is valid whatever the kills
  // left behind.
  auto plan = [&](int i) {
    Step step{{}, current};
    if (i % 2 == 0) {
      TestRule& rule = step.after[kToggled - kFirstPort];
      rule.enabled = !rule.enabled;
      step.args = {rule.enabled ? "enable" : "disable", std::to_string(kToggled)};
    } else if (step.after.back().listen_port == kAdded) {
      step.after.pop_back();
      step.args = {"del", std::to_string(kAdded)};
    } else {
      step.after.push_back(MakeRule(kAdded, "198.51.100.7", 443));
      step.args = {"add", std::to_string(kAdded), "198.51.100.7", "443"};
    }
    return step;
  };

  // One unkilled run tells how long a change takes on this machine; the
  // kills are spread over that time and a little beyond it.
  Step first = plan(0);
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitChild(Spawn(PORTVANE_BINARY, first.args, Environment(), root())), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  current = first.after;
  ASSERT_EQ(StoreText(), StoreFor(current));
  std::string render = RenderText();
  ASSERT_EQ(render, RenderFor(current));

  std::mt19937_64 rng(0x5eed);
  std::uniform_int_distribution<int64_t> delay_us(0, took + took / 5);
  int untouched = 0, store_only = 0, both = 0, finished = 0, temp_left = 0;
  const std::set<std::string> kKept = {"portvane.json", "config.toml", "portvane.json.lock"};
  for (int i = 1; i <= kIterations; ++i) {
    Step step = plan(i);
    const int64_t delay = delay_us(rng);
    SCOPED_TRACE("iteration " + std::to_string(i) + ", " + step.args[0] + " killed after " +
                 std::to_string(delay) + " us");
    pid_t pid = Spawn(PORTVANE_BINARY, step.args, Environment(), root());
    ASSERT_GT(pid, 0);
    // The fault itself: the kill comes at an arbitrary moment of the run.
    ::usleep(static_cast<useconds_t>(delay));
    ::kill(pid, SIGKILL);
    const int status = WaitChild(pid);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;

    const std::string store = StoreText();
    const bool store_old = store == StoreFor(current);
    const bool store_new = store == StoreFor(step.after);
    ASSERT_TRUE(store_old || store_new) << "the store is neither the old nor the new one";
    const std::string now_render = RenderText();
    const bool render_new = now_render == RenderFor(step.after);
    // realm's configuration is written after the store, from it.
    if (store_old) {
      ASSERT_EQ(now_render, render) << "configuration changed while the store did not";
    } else {
      ASSERT_TRUE(now_render == render || render_new) << now_render;
    }
    if (status == 0) {
      ASSERT_TRUE(store_new && render_new) << "a finished run did not leave its change";
    }

    std::vector<std::string> temps;
    for (const auto& name : DirNames(Path("etc/realm"))) {
      if (kKept.contains(name)) continue;
      ASSERT_TRUE(IsTempName(name) &&
                  (name.starts_with("portvane.json.tmp.") || name.starts_with("config.toml.tmp.")))
          << "unexpected file " << name;
      temps.push_back(name);
    }
    ASSERT_LE(temps.size(), status == 0 ? 0u : 1u) << "more than the killed run's temporary file";
    // Remove the killed run's leftover so the next iteration's check starts clean.
    for (const auto& name : temps) ::unlink(Path("etc/realm/" + name).c_str());

    temp_left += static_cast<int>(temps.size());
    finished += status == 0;
    if (store_old) {
      ++untouched;
    } else if (render_new) {
      ++both;
    } else {
      ++store_only;
    }
    if (store_new) current = step.after;
    render = now_render;
  }
  std::cout << "[ kills    ] " << kIterations << " runs, one change took " << took
            << " us: " << untouched << " left the old store, " << store_only
            << " the new store with the old configuration, " << both << " both new (" << finished
            << " of them finished before the kill), " << temp_left << " left a temporary file\n";
  // The kills must have hit runs that were still going, or nothing was tested.
  EXPECT_LT(finished, kIterations);

  // After all that, a normal run still works and brings everything in line.
  Step last = plan(kIterations + 1);
  RunResult r = Run(last.args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StoreText(), StoreFor(last.after));
  EXPECT_EQ(RenderText(), RenderFor(last.after));
}

}  // namespace
}  // namespace portvane::testing

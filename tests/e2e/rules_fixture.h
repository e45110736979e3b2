// Shared pieces of the rule command end-to-end tests: rules in the store's
// exact layout, the realm configuration they render to, and a fixture that
// checks a refused command changed nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace portvane::testing {

struct TestRule {
  std::string id;
  std::string listen_host;
  int64_t listen_port = 0;
  std::string remote_host;
  int64_t remote_port = 0;
  bool enabled = true;
};

inline TestRule MakeRule(int64_t listen_port, std::string remote_host, int64_t remote_port,
                         bool enabled = true, std::string listen_host = "0.0.0.0") {
  return {std::to_string(listen_port),
          std::move(listen_host),
          listen_port,
          std::move(remote_host),
          remote_port,
          enabled};
}

// The store file as the tool writes it (texts must need no JSON escapes).
inline std::string StoreFor(const std::vector<TestRule>& rules) {
  std::string text =
      "{\n  \"version\": 1,\n  \"defaults\": {\n    \"listen_host\": \"0.0.0.0\",\n"
      "    \"tcp\": true,\n    \"udp\": true,\n    \"log_level\": \"warn\"\n  },\n  \"rules\": ";
  if (rules.empty()) return text + "[]\n}\n";
  text += "[\n";
  for (size_t i = 0; i < rules.size(); ++i) {
    const TestRule& r = rules[i];
    text += "    {\n      \"id\": \"" + r.id + "\",\n      \"listen_host\": \"" + r.listen_host +
            "\",\n      \"listen_port\": " + std::to_string(r.listen_port) +
            ",\n      \"remote_host\": \"" + r.remote_host +
            "\",\n      \"remote_port\": " + std::to_string(r.remote_port) +
            ",\n      \"tcp\": true,\n      \"udp\": true,\n      \"enabled\": " +
            (r.enabled ? "true" : "false") + "\n    }" + (i + 1 < rules.size() ? ",\n" : "\n");
  }
  return text + "  ]\n}\n";
}

// realm's configuration for the enabled rules (hosts must need no trimming).
inline std::string RenderFor(const std::vector<TestRule>& rules) {
  auto join = [](const std::string& host, int64_t port) {
    std::string p = std::to_string(port);
    return host.find(':') == std::string::npos ? host + ":" + p : "[" + host + "]:" + p;
  };
  std::string text = "[log]\nlevel = \"warn\"\n\n[network]\nno_tcp = false\nuse_udp = true\n";
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    text += "\n[[endpoints]]\nlisten = \"" + join(r.listen_host, r.listen_port) +
            "\"\nremote = \"" + join(r.remote_host, r.remote_port) + "\"\n";
  }
  return text;
}

inline const std::string kDefaultStoreText = StoreFor({});

// `n` spaces, for the gaps of an expected rule table.
inline std::string sp(size_t n) { return std::string(n, ' '); }

class RulesE2E : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    // An idle host: the socket listing shows nothing, whatever the machine
    // running the tests listens on. Occupancy tests replace it.
    FakeProgram("ss");
  }

  // The one line a writer prints on standard error while another portvane
  // command holds the lock for more than a second.
  std::string WaitNotice() const {
    return "正在等待另一个 portvane 命令结束（锁文件 " + Path("etc/realm/portvane.json.lock") +
           "）……\n";
  }
  // Concurrent writers print nothing on standard error, or that line.
  void ExpectQuietOrWaited(const RunResult& r) const {
    EXPECT_TRUE(r.err.empty() || r.err == WaitNotice()) << r.err;
  }

  void Seed(const std::vector<TestRule>& rules) {
    WriteFile("etc/realm/portvane.json", StoreFor(rules));
  }

  // Runs a command that must fail with `want_err` and leave the store,
  // realm's configuration and the service as they were.
  void ExpectRefused(const std::vector<std::string>& args, const std::string& want_err,
                     const RunOptions& options = {}, const std::string& want_out = "") {
    std::string store = StoreText();
    std::string render = RenderText();
    std::string calls = Calls("systemctl");
    RunResult r = Run(args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, want_out);
    EXPECT_EQ(r.err, "错误：" + want_err + "\n");
    EXPECT_EQ(StoreText(), store);
    EXPECT_EQ(RenderText(), render);
    EXPECT_EQ(Calls("systemctl"), calls);
  }
};

}  // namespace portvane::testing

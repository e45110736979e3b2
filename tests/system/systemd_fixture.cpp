// The end-to-end fixture under a real systemd.
#include "system/systemd_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "realm/assets.h"
#include "support/archive_builder.h"
#include "util/text.h"

namespace portvane::testing {

// Shared by every test of the suite: one booted systemd, the reason systemd cannot run here (empty
// when it can) and Boot's error text.
SystemdHost* SystemdE2E::host_ = nullptr;
std::string SystemdE2E::unavailable_;
std::string SystemdE2E::boot_error_;

namespace {

using Clock = std::chrono::steady_clock;

// The round trips give a relay that systemd has just started this long to
// come up.
constexpr std::chrono::milliseconds kStartWithin{10000};

// "Key=value" lines of `systemctl show`.
std::map<std::string, std::string> properties(const std::string& text) {
  // Splits at the first '=', so a value containing '=' stays whole; lines without '=' are dropped,
  // and a repeated key keeps its last value.
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace

// When systemd is unavailable, host_ stays null and SetUp skips every test. Boot returns null with
// boot_error_ filled on failure; otherwise ownership passes to the static pointer that
// TearDownTestSuite deletes.
void SystemdE2E::SetUpTestSuite() {
  unavailable_ = SystemdHost::Unavailable();
  if (!unavailable_.empty()) return;
  host_ = SystemdHost::Boot(boot_error_).release();
}

void SystemdE2E::TearDownTestSuite() {
  // Deleting runs ~SystemdHost, which powers systemd off and removes its state directory.
  delete host_;
  host_ = nullptr;
}

void SystemdE2E::SetUp() {
  if (!unavailable_.empty()) GTEST_SKIP() << "no real systemd here: " << unavailable_;
  // Tests run only on a host that booted and is still alive; the console text shows why systemd
  // ended.
  ASSERT_NE(host_, nullptr) << "systemd did not boot: " << boot_error_;
  ASSERT_TRUE(host_->Alive()) << "systemd has ended:\n" << host_->Console();
  ASSERT_NO_FATAL_FAILURE(E2E::SetUp());

  // The real programs instead of the recording fakes.
  RemoveProgram("systemctl");
  RemoveProgram("journalctl");
  LinkHostProgram("systemctl");
  LinkHostProgram("journalctl");
  // The tool's unit file goes to the private unit directory.
  SetEnv("PORTVANE_SERVICE_PATH", UnitFile());

  std::string made;
  // The HTTPS server is built while inside the test systemd's network namespace, so that its
  // socket lives there. Its exception is caught and kept in `made` because assertions can report
  // only after InNetns returns; a non-empty result from InNetns fails the test.
  std::string entered = InNetns(netns(), [&] {
    try {
      server_ = std::make_unique<HttpsServer>(Path("https"));
    } catch (const std::exception& e) {
      made = e.what();
    }
  });
  echo_ = std::make_unique<EchoServer>(netns());
  ASSERT_EQ(entered, "");
  ASSERT_NE(server_, nullptr) << made;
  // The echo server reports failure as port 0, with the reason in error().
  ASSERT_NE(echo_->port(), 0) << echo_->error();
  SetEnv("PORTVANE_REALM_RELEASE_BASE", server_->BaseUrl());
  // Release downloads go to the local server, and SSL_CERT_FILE points at its CA file so its
  // certificate verifies.
  SetEnv("SSL_CERT_FILE", server_->CaFile());

  // An empty journal: the status lines show the last 20 lines of realm's,
  // which must be this test's alone.
  RunResult vacuum = Inside({"journalctl", "--rotate", "--vacuum-size=1"});
  ASSERT_EQ(vacuum.status, 0) << vacuum.err;
  ASSERT_EQ(RealmJournal(), "") << "the journal still holds realm lines";
}

void SystemdE2E::TearDown() {
  // With no booted systemd there is no unit to clean up.
  if (host_ != nullptr && unavailable_.empty()) {
    // Whatever state the test left the unit in, it goes: stopped, disabled
    // and its file removed, and systemd forgets it.
    Inside({"systemctl", "stop", "realm"});
    // Results are ignored: each step may fail when the test never made a unit. Reloading after the
    // file is removed makes systemd drop the unit, and reset-failed clears a failed state, so
    // LoadState can read not-found.
    Inside({"systemctl", "disable", "realm"});
    std::error_code ec;
    std::filesystem::remove(UnitFile(), ec);
    Inside({"systemctl", "daemon-reload"});
    Inside({"systemctl", "reset-failed"});
    EXPECT_EQ(Property("LoadState"), "not-found") << "the realm unit outlived its test";
  }
  server_.reset();
  echo_.reset();
  E2E::TearDown();
}

// The host's launcher makes Run start portvane through the enter script, inside systemd's cgroup
// and namespaces.
RunResult SystemdE2E::Portvane(const std::vector<std::string>& args,
                               const std::string& stdin_text) {
  RunOptions o;
  o.stdin_text = stdin_text;
  o.launcher = host_->Launcher();
  return Run(args, o);
}

RunResult SystemdE2E::Inside(const std::vector<std::string>& argv) { return host_->Exec(argv); }

std::string SystemdE2E::Property(const std::string& name) {
  return util::Trim(Inside({"systemctl", "show", "-p", name, "--value", "realm"}).out);
}

std::string SystemdE2E::RealmJournal() {
  return Inside({"journalctl", "-u", "realm", "--no-pager", "-q", "-o", "cat"}).out;
}

std::string SystemdE2E::StandinBytes() {
  std::ifstream in(PORTVANE_REALM_STANDIN, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SystemdE2E::ServeStandin() {
  auto assets = realm::RealmAssetCandidates(realm::BuildArch());
  if (!assets || assets->empty()) {
    ADD_FAILURE() << "no release asset for this build";
    return "";
  }
  const std::string path = "/releases/download/v2.9.4/" + assets->front();
  server_->ServeBytes(path, ArchiveBuilder().File("realm", StandinBytes()).TarGz());
  return path;
}

void SystemdE2E::InstallWithStandin() {
  WriteFile("bin/realm", StandinBytes(), 0755);
  RunResult r = Portvane({"install"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.err, "");
}

int SystemdE2E::AddRuleToEcho() {
  const int port = FreePort(netns());
  if (port == 0) {
    ADD_FAILURE() << "no free port in the namespace";
    return 0;
  }
  // The rule forwards the free port to the echo server on the namespace's loopback.
  RunResult r = Portvane({"add", std::to_string(port), "127.0.0.1", std::to_string(echo_port())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 0 whenever `add` failed, so callers can tell there is no port to test.
  return r.status == 0 ? port : 0;
}

void SystemdE2E::ExpectIdleFor(std::chrono::seconds period) {
  // The first sample is taken before the deadline is checked. Each loop waits 200 ms plus one
  // systemctl call, so 10 samples need a period of at least about 2 s.
  const auto end = Clock::now() + period;
  int samples = 0;
  for (;;) {
    auto now = properties(
        Inside({"systemctl", "show", "-p", "ActiveState", "-p", "NRestarts", "realm"}).out);
    ++samples;
    // A key missing from the output reads as an empty string, which also fails.
    if (now["ActiveState"] != "inactive" || now["NRestarts"] != "0") {
      ADD_FAILURE() << "after " << samples << " samples: ActiveState=" << now["ActiveState"]
                    << " NRestarts=" << now["NRestarts"];
      return;
    }
    if (Clock::now() >= end) break;
    // The wait is the measurement here: nothing may happen during it.
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 200);
  }
  EXPECT_GE(samples, 10) << "too few samples to show that nothing loops";
  const std::string journal = RealmJournal();
  // The journal must not show a restart scheduled at any time, not only during the samples.
  EXPECT_EQ(journal.find("Scheduled restart job"), std::string::npos) << journal;
}

void SystemdE2E::ExpectForwards(int port) {
  // The payload carries the port and the protocol, so a reply belonging to another rule or to the
  // other protocol does not match.
  const std::string payload = "portvane to " + std::to_string(port);
  // kStartWithin gives a relay that systemd has just started time to come up.
  RoundTrip tcp = TcpRoundTrip(netns(), port, payload + " over tcp", kStartWithin);
  EXPECT_EQ(tcp.reply, payload + " over tcp") << "tcp " << port << ": " << tcp.error;
  RoundTrip udp = UdpRoundTrip(netns(), port, payload + " over udp", kStartWithin);
  EXPECT_EQ(udp.reply, payload + " over udp") << "udp " << port << ": " << udp.error;
}

}  // namespace portvane::testing

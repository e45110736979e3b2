// The end-to-end fixture under a real systemd: the built portvane runs
// inside the namespaces of one systemd booted for the whole test suite, with
// the real systemctl, journalctl and ss on PATH, the realm stand-in as realm,
// and a local HTTPS release area and an echo server inside the same network
// namespace.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/https_server.h"
#include "system/loopback.h"
#include "system/systemd_host.h"

namespace portvane::testing {

// Each test starts with a fresh root (E2E), a systemd that knows no realm
// unit and an empty journal; TearDown stops and removes whatever realm unit
// the test left, so that the next test meets a clean systemd. The unit is
// written to the private unit directory through PORTVANE_SERVICE_PATH, so no
// run can ever reach the host's /etc/systemd/system.
class SystemdE2E : public E2E {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The built portvane run inside the namespaces, with the fixture's
  // environment and `stdin_text` as standard input.
  RunResult Portvane(const std::vector<std::string>& args, const std::string& stdin_text = "");
  // Any command run inside (systemctl, journalctl), outputs untrimmed.
  RunResult Inside(const std::vector<std::string>& argv);
  // `systemctl show -p <name> --value realm`, trimmed.
  std::string Property(const std::string& name);
  // The journal's messages about the unit, one a line, without time stamps.
  std::string RealmJournal();

  int netns() const { return host_->NetnsFd(); }
  HttpsServer& server() { return *server_; }
  int echo_port() const { return echo_->port(); }
  // The host path of the unit file the tool writes.
  std::string UnitFile() const { return host_->UnitDir() + "/realm.service"; }

  // The stand-in's bytes, and the release archive serving it as `realm` at
  // this build's first asset path, which is returned.
  static std::string StandinBytes();
  std::string ServeStandin();
  // `install` with the stand-in already in place as <root>/bin/realm (no
  // download); fails the test unless it succeeds.
  void InstallWithStandin();
  // `add` of a rule from a free port of the namespace to the echo server;
  // returns the listen port (0 after a failure).
  int AddRuleToEcho();

  // Watches the unit for `period`: it must stay inactive and never be
  // restarted (NRestarts 0), checked every 200 ms; nor may the journal show
  // a scheduled restart afterwards.
  void ExpectIdleFor(std::chrono::seconds period);
  // TCP and UDP round trips through the listen port reach the echo server.
  void ExpectForwards(int port);

 private:
  static SystemdHost* host_;
  static std::string unavailable_;
  static std::string boot_error_;
  std::unique_ptr<HttpsServer> server_;
  std::unique_ptr<EchoServer> echo_;
};

}  // namespace portvane::testing

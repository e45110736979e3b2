// A real systemd (the host's /lib/systemd/systemd) booted as PID 1 in
// private namespaces, driven with the real systemctl and journalctl.
//
//   std::string why = SystemdHost::Unavailable();   // "" when one can boot
//   std::string error;
//   auto host = SystemdHost::Boot(error);           // ~1-3 s
//   host->Exec({"systemctl", "is-active", "realm"});
//
// Inside, systemd has its own pid, mount, uts, ipc, network and cgroup
// namespaces, started from a child cgroup made on the host for it. It sees a
// private /etc/systemd/system (UnitDir()), /var/log/journal, /run and /dev,
// a read-only /sys and /proc/sys, and finds units only there, in
// /run/systemd/transient and in a copy of the host's targets, slices and
// journald and shutdown units: nothing of the host's own services can start
// (systemd-tmpfiles-setup would empty the host's /tmp), and journald's
// /dev/log lands in the private /dev. The rest of the file system, /tmp
// with the tests' temporary roots among it, is the host's and is seen at the
// same paths inside.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace portvane::testing {

class SystemdHost {
 public:
  // Why no systemd can be booted here ("" when it can): it needs root, the
  // right to make namespaces, nsenter, /lib/systemd/systemd and the hybrid
  // cgroup layout (name=systemd at /sys/fs/cgroup/systemd, cgroup2 at
  // /sys/fs/cgroup/unified).
  static std::string Unavailable();

  // Boots one and waits until `systemctl is-system-running` answers running
  // (or degraded); nullptr with the reason and systemd's console output in
  // `error` otherwise, everything it made removed again.
  static std::unique_ptr<SystemdHost> Boot(std::string& error);

  // Powers systemd off (SIGRTMIN+4, as `systemctl poweroff`), waits for it,
  // kills it only when it does not end, then removes its cgroups and the
  // state directory (kept when PORTVANE_E2E_KEEP is set).
  ~SystemdHost();
  SystemdHost(const SystemdHost&) = delete;
  SystemdHost& operator=(const SystemdHost&) = delete;

  // Host pid of systemd; false from Alive() once it has ended.
  pid_t pid() const { return pid_; }
  bool Alive();

  // The host path of the directory that systemd sees as /etc/systemd/system.
  std::string UnitDir() const { return state_ + "/etc-systemd-system"; }
  // Words that run the command after them inside the namespaces and the
  // cgroup, with the caller's working directory.
  std::vector<std::string> Launcher() const { return {state_ + "/enter"}; }
  // Runs argv (argv[0] found on the caller's PATH inside) to its end.
  RunResult Exec(const std::vector<std::string>& argv) const;
  // The network namespace, open (for InNetns of system/loopback.h).
  int NetnsFd() const { return netns_fd_; }
  // What systemd printed on its console.
  std::string Console() const;

 private:
  SystemdHost() = default;
  std::string prepare();
  std::string start();
  std::string waitUntilRunning();
  std::string checkPrivate() const;
  void shutdown();

  std::string state_;   // the state directory on the host
  std::string cgroup_;  // name of the child cgroup in both hierarchies
  std::vector<std::string> cgroup_dirs_;
  pid_t pid_ = -1;
  int netns_fd_ = -1;
};

}  // namespace portvane::testing

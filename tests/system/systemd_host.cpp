// Booting the host's systemd as PID 1 in private namespaces, driving it and
// powering it off.
#include "system/systemd_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "system/program.h"
#include "util/path.h"
#include "util/text.h"

namespace portvane::testing {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kSystemd[] = "/lib/systemd/systemd";
constexpr char kNsenter[] = "/usr/bin/nsenter";
constexpr char kUnitSource[] = "/lib/systemd/system";
constexpr char kCgroupV1[] = "/sys/fs/cgroup/systemd";
constexpr char kCgroupV2[] = "/sys/fs/cgroup/unified";
constexpr char kTarget[] = "portvane-test.target";
constexpr int kNamespaces = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET;

// Units copied beside the targets and slices: journald, and the services
// that carry out a shutdown.
constexpr const char* kExtraUnits[] = {
    "systemd-journald.service",      "systemd-journald.socket",  "systemd-journald-dev-log.socket",
    "systemd-journald-audit.socket", "systemd-poweroff.service", "systemd-halt.service",
    "systemd-exit.service",          "systemd-reboot.service",
};

// The target systemd boots into: journald and nothing else.
constexpr char kTargetText[] =
    "[Unit]\n"
    "Description=portvane test systemd\n"
    "Wants=systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket\n"
    "After=systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket\n"
    "AllowIsolate=yes\n";

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

void pause(int ms) {
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, ms);
}

bool isFsType(const char* path, long magic) {
  struct statfs st {};
  return ::statfs(path, &st) == 0 && static_cast<long>(st.f_type) == magic;
}

bool writeText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

// The text as one shell word in single quotes.
std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// Removes a cgroup directory and the ones systemd made below it, deepest
// first (their control files go with them). Processes may still be leaving
// them for a moment after systemd's end, so a busy one is tried again.
bool removeCgroupTree(const std::string& dir, Clock::time_point deadline) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return true;
  for (;;) {
    bool done = true;
    std::vector<std::string> dirs;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
    }
    // Deeper paths are longer than their parents: longest first.
    std::sort(dirs.begin(), dirs.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    dirs.push_back(dir);
    for (const auto& d : dirs) {
      if (::rmdir(d.c_str()) != 0 && errno != ENOENT) done = false;
    }
    if (done) return true;
    if (Clock::now() > deadline) return false;
    pause(50);
  }
}

// Everything the child needs, made before the clone: after it, the child
// makes system calls only.
struct ChildPlan {
  int console = -1;
  std::vector<std::string> cgroup_procs;
  std::string unit_dir, journal_dir, console_path;
  bool bind_journal = false;
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, envp;
};

void writeStr(int fd, const char* text) {
  if (::write(fd, text, std::strlen(text)) < 0) return;
}

[[noreturn]] void childFail(const ChildPlan& plan, const char* what) {
  int err = errno;
  const char* why = strerrordesc_np(err);
  for (int fd : {plan.console, static_cast<int>(STDERR_FILENO)}) {
    writeStr(fd, "systemd boot: ");
    writeStr(fd, what);
    writeStr(fd, ": ");
    writeStr(fd, why != nullptr ? why : "error");
    writeStr(fd, "\n");
  }
  ::_exit(127);
}

void mustMount(const ChildPlan& plan, const char* source, const char* target, const char* type,
               unsigned long flags, const char* data) {
  if (::mount(source, target, type, flags, data) != 0) childFail(plan, target);
}

void bindReadOnly(const ChildPlan& plan, const char* path) {
  mustMount(plan, path, path, nullptr, MS_BIND, nullptr);
  mustMount(plan, nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
}

// PID 1 of the new pid namespace: the file system systemd should see, then
// systemd itself.
[[noreturn]] void bootChild(const ChildPlan& plan) {
  // The test process may die without powering us off; systemd must not
  // outlive it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(plan, "prctl");
  ::umask(0);
  // Into the host's child cgroups first, then a cgroup namespace rooted
  // there: systemd then manages that subtree as if it were the whole tree.
  for (const auto& procs : plan.cgroup_procs) {
    int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, "0", 1) != 1) childFail(plan, procs.c_str());
    ::close(fd);
  }
  if (::unshare(CLONE_NEWCGROUP) != 0) childFail(plan, "unshare cgroup");
  // Private first: no mount below may reach the host.
  mustMount(plan, nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  mustMount(plan, "proc", "/proc", "proc", MS_NOSUID | MS_NOEXEC | MS_NODEV, nullptr);
  mustMount(plan, "sysfs", "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  mustMount(plan, "tmpfs", "/sys/fs/cgroup", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755");
  if (::mkdir(kCgroupV1, 0755) != 0 || ::mkdir(kCgroupV2, 0755) != 0) childFail(plan, "mkdir");
  mustMount(plan, "cgroup", kCgroupV1, "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC,
            "none,name=systemd");
  mustMount(plan, "cgroup2", kCgroupV2, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  bindReadOnly(plan, "/proc/sys");
  // Kernels built without magic SysRq have no such file.
  if (::access("/proc/sysrq-trigger", F_OK) == 0) bindReadOnly(plan, "/proc/sysrq-trigger");
  mustMount(plan, "tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
  if (::mkdir("/run/lock", 0755) != 0) childFail(plan, "mkdir /run/lock");
  mustMount(plan, plan.unit_dir.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr);
  if (plan.bind_journal) {
    mustMount(plan, plan.journal_dir.c_str(), "/var/log/journal", nullptr, MS_BIND, nullptr);
  }

  // A /dev of our own: journald makes /dev/log, and nothing may land in
  // the host's /dev.
  mustMount(plan, "tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755,size=4m");
  struct Node {
    const char* path;
    unsigned major, minor;
  };
  for (const Node& n :
       {Node{"/dev/null", 1, 3}, Node{"/dev/zero", 1, 5}, Node{"/dev/full", 1, 7},
        Node{"/dev/random", 1, 8}, Node{"/dev/urandom", 1, 9}, Node{"/dev/tty", 5, 0}}) {
    if (::mknod(n.path, S_IFCHR | 0666, makedev(n.major, n.minor)) != 0) childFail(plan, n.path);
  }
  int console = ::open("/dev/console", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (console < 0) childFail(plan, "/dev/console");
  ::close(console);
  mustMount(plan, plan.console_path.c_str(), "/dev/console", nullptr, MS_BIND, nullptr);
  if (::mkdir("/dev/pts", 0755) != 0) childFail(plan, "mkdir /dev/pts");
  mustMount(plan, "devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=620,gid=5");
  if (::mkdir("/dev/shm", 01777) != 0) childFail(plan, "mkdir /dev/shm");
  mustMount(plan, "tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  struct Link {
    const char* target;
    const char* path;
  };
  for (const Link& l :
       {Link{"pts/ptmx", "/dev/ptmx"}, Link{"/proc/self/fd", "/dev/fd"},
        Link{"/proc/self/fd/0", "/dev/stdin"}, Link{"/proc/self/fd/1", "/dev/stdout"},
        Link{"/proc/self/fd/2", "/dev/stderr"}}) {
    if (::symlink(l.target, l.path) != 0) childFail(plan, l.path);
  }

  int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(plan.console, STDOUT_FILENO) < 0 ||
      ::dup2(plan.console, STDERR_FILENO) < 0) {
    childFail(plan, "console");
  }
  // Nothing of the test process (its pipes, its servers) goes along.
  ::close_range(3, ~0U, 0);
  ::umask(022);
  ::execve(kSystemd, plan.argv.data(), plan.envp.data());
  childFail(plan, kSystemd);
}

}  // namespace

std::string SystemdHost::Unavailable() {
  if (::geteuid() != 0) return "needs root (running as uid " + std::to_string(::geteuid()) + ")";
  for (const char* program : {kSystemd, kNsenter}) {
    if (::access(program, X_OK) != 0) return std::string("no ") + program;
  }
  if (!isFsType(kCgroupV1, CGROUP_SUPER_MAGIC) || !isFsType(kCgroupV2, CGROUP2_SUPER_MAGIC)) {
    return std::string("needs the hybrid cgroup layout (name=systemd at ") + kCgroupV1 +
           ", cgroup2 at " + kCgroupV2 + ")";
  }
  // The right to make the namespaces, tried in a child that ends at once.
  pid_t probe = ::fork();
  if (probe == 0) {
    ::_exit(::unshare(kNamespaces | CLONE_NEWCGROUP) == 0 ? 0 : errno);
  }
  int status = 0;
  if (probe < 0 || ::waitpid(probe, &status, 0) != probe) return errnoText("fork");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::string("cannot make namespaces: ") +
           std::strerror(WIFEXITED(status) ? WEXITSTATUS(status) : EPERM);
  }
  return "";
}

std::unique_ptr<SystemdHost> SystemdHost::Boot(std::string& error) {
  std::unique_ptr<SystemdHost> host(new SystemdHost);
  error = host->prepare();
  if (error.empty()) error = host->start();
  if (error.empty()) error = host->waitUntilRunning();
  if (error.empty()) error = host->checkPrivate();
  if (error.empty()) return host;
  error += "\n--- systemd console ---\n" + host->Console();
  return nullptr;
}

SystemdHost::~SystemdHost() { shutdown(); }

std::string SystemdHost::prepare() {
  std::string pattern = util::JoinPath(util::EnvOr("TMPDIR", "/tmp"), "portvane-systemd-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return errnoText("mkdtemp " + pattern);
  state_ = pattern;
  // Processes inside (realm as started by systemd) read files of the
  // tests' roots through here.
  if (::chmod(state_.c_str(), 0755) != 0) return errnoText("chmod " + state_);
  for (const char* dir : {"etc-systemd-system", "journal", "units", "empty"}) {
    if (::mkdir((state_ + "/" + dir).c_str(), 0755) != 0)
      return errnoText(std::string("mkdir ") + dir);
  }
  if (!writeText(state_ + "/console", "", 0644)) return "cannot write the console file";

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kUnitSource, ec)) {
    const std::string name = entry.path().filename();
    bool wanted = (name.ends_with(".target") || name.ends_with(".slice")) &&
                  !entry.is_directory(ec) && name != "default.target";
    for (const char* extra : kExtraUnits) wanted = wanted || name == extra;
    if (!wanted) continue;
    fs::copy(entry.path(), state_ + "/units/" + name, fs::copy_options::copy_symlinks, ec);
    if (ec) return "copy " + entry.path().string() + ": " + ec.message();
  }
  if (ec) return std::string("read ") + kUnitSource + ": " + ec.message();
  if (!fs::exists(state_ + "/units/systemd-journald.service")) {
    return std::string("no systemd-journald.service in ") + kUnitSource;
  }
  if (!writeText(state_ + "/units/" + kTarget, kTargetText, 0644) ||
      ::symlink(kTarget, (state_ + "/units/default.target").c_str()) != 0) {
    return "cannot write " + std::string(kTarget);
  }

  cgroup_ = util::BaseName(state_);
  for (const char* hierarchy : {kCgroupV1, kCgroupV2}) {
    std::string dir = std::string(hierarchy) + "/" + cgroup_;
    if (::mkdir(dir.c_str(), 0755) != 0) return errnoText("mkdir " + dir);
    cgroup_dirs_.push_back(dir);
  }
  return "";
}

std::string SystemdHost::start() {
  ChildPlan plan;
  plan.console_path = state_ + "/console";
  plan.console = ::open(plan.console_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (plan.console < 0) return errnoText("open " + plan.console_path);
  for (const auto& dir : cgroup_dirs_) plan.cgroup_procs.push_back(dir + "/cgroup.procs");
  plan.unit_dir = UnitDir();
  plan.journal_dir = state_ + "/journal";
  // Bound over the host's journal directory when there is one; without it
  // journald keeps to /run, which is private anyway, and nothing is made on
  // the host.
  struct stat st {};
  plan.bind_journal = ::stat("/var/log/journal", &st) == 0 && S_ISDIR(st.st_mode);
  plan.argv_text = {kSystemd, "--system", std::string("--unit=") + kTarget, "--show-status=no"};
  plan.env_text = {
      "container=portvane-test",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      // Units only from here: with the host's unit path, sysinit.target
      // pulls in the host's services (systemd-tmpfiles-setup among them).
      "SYSTEMD_UNIT_PATH=/etc/systemd/system:/run/systemd/transient:" + state_ + "/units",
      "SYSTEMD_GENERATOR_PATH=" + state_ + "/empty",
      "SYSTEMD_ENVIRONMENT_GENERATOR_PATH=" + state_ + "/empty",
  };
  for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env_text) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  // clone() with fork's semantics: the child is PID 1 of its new pid
  // namespace straight away, and its host pid is ours to signal and wait for.
  long pid = ::syscall(SYS_clone, kNamespaces | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (pid == 0) bootChild(plan);
  const int clone_err = errno;
  ::close(plan.console);
  if (pid < 0) {
    errno = clone_err;
    return errnoText("clone");
  }
  pid_ = static_cast<pid_t>(pid);

  const std::string netns = "/proc/" + std::to_string(pid_) + "/ns/net";
  netns_fd_ = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
  if (netns_fd_ < 0) return errnoText("open " + netns);

  // Runs its arguments in our cgroup (so that they sit inside systemd's
  // cgroup namespace, not beside it) and then in our namespaces.
  std::string script =
      "#!/bin/sh\n# Runs its arguments inside the test systemd " + std::to_string(pid_) + ".\n";
  for (const auto& procs : plan.cgroup_procs) {
    script += "echo $$ > " + shellWord(procs) + " || exit 125\n";
  }
  script += std::string("exec ") + kNsenter + " -t " + std::to_string(pid_) +
            " -a --wdns=\"$(pwd -P)\" -- \"$@\"\n";
  if (!writeText(state_ + "/enter", script, 0755)) return "cannot write " + state_ + "/enter";
  return "";
}

std::string SystemdHost::waitUntilRunning() {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::string state;
  while (Clock::now() < deadline) {
    if (!Alive()) return "systemd ended while booting";
    RunResult r = Exec({"systemctl", "is-system-running"});
    state = util::Trim(r.out);
    if (state == "running" || state == "degraded") return "";
    pause(50);
  }
  return "systemd did not come up within 60 s (state '" + state + "')";
}

// Whatever a test makes systemd do must stay in the private directories;
// checked before any test writes a unit.
std::string SystemdHost::checkPrivate() const {
  const std::string inside = "/proc/" + std::to_string(pid_) + "/root";
  struct stat ours {
  }, seen{}, host_dev{}, their_dev{};
  if (::stat(UnitDir().c_str(), &ours) != 0 ||
      ::stat((inside + "/etc/systemd/system").c_str(), &seen) != 0 || ours.st_dev != seen.st_dev ||
      ours.st_ino != seen.st_ino) {
    return "/etc/systemd/system inside is not the private unit directory";
  }
  if (::stat("/dev", &host_dev) != 0 || ::stat((inside + "/dev").c_str(), &their_dev) != 0 ||
      host_dev.st_dev == their_dev.st_dev || !isFsType((inside + "/dev").c_str(), TMPFS_MAGIC)) {
    return "/dev inside is not a private tmpfs";
  }
  return "";
}

bool SystemdHost::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    return false;
  }
  return true;
}

RunResult SystemdHost::Exec(const std::vector<std::string>& argv) const {
  std::vector<std::string> words = Launcher();
  words.insert(words.end(), argv.begin(), argv.end());
  return RunProgram(words);
}

std::string SystemdHost::Console() const {
  std::ifstream in(state_ + "/console", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void SystemdHost::shutdown() {
  if (Alive()) {
    ::kill(pid_, SIGRTMIN + 4);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Alive() && Clock::now() < deadline) pause(20);
    if (Alive()) {
      std::cerr << "systemd host: no power-off within 30 s, killing pid " << pid_ << "\n";
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  if (netns_fd_ >= 0) ::close(netns_fd_);
  netns_fd_ = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (const auto& dir : cgroup_dirs_) {
    if (!removeCgroupTree(dir, deadline)) {
      std::cerr << "systemd host: cannot remove cgroup " << dir << "\n";
    }
  }
  if (state_.empty()) return;
  const char* keep = std::getenv("PORTVANE_E2E_KEEP");
  if (keep != nullptr && *keep != '\0') {
    std::cerr << "systemd host: keeping " << state_ << "\n";
    return;
  }
  std::error_code ec;
  fs::remove_all(state_, ec);
}

}  // namespace portvane::testing

// End-to-end fixture: the temporary root, the recording fake programs and the
// runs of the built binary.
#include "support/fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "util/path.h"
#include "util/process_runner.h"

namespace portvane::testing {

namespace {

constexpr uid_t kNobody = 65534;

// The text as one shell word: single quotes, with each quote closed,
// backslashed and reopened.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

void writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Only async-signal-safe calls from here on: the child reports its own
// failure on its standard error and ends with 127, as a shell would.
[[noreturn]] void childFail(const char* what) {
  int err = errno;
  writeWhole(STDERR_FILENO, "fixture: ");
  writeWhole(STDERR_FILENO, what);
  writeWhole(STDERR_FILENO, ": ");
  writeWhole(STDERR_FILENO, strerrordesc_np(err) ? strerrordesc_np(err) : "unknown error");
  writeWhole(STDERR_FILENO, "\n");
  ::_exit(127);
}

// Gives the child a mount namespace of its own in which /run is a fresh
// tmpfs holding /run/systemd/system, so the tool sees a systemd host while
// the real /run stays untouched.
void enterSystemdNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) childFail("unshare");
  // Private first: without it the tmpfs would propagate to the host's /run.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    childFail("mount --make-rprivate /");
  }
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    childFail("mount tmpfs /run");
  }
  if (::mkdir("/run/systemd", 0755) != 0) childFail("mkdir /run/systemd");
  if (::mkdir("/run/systemd/system", 0755) != 0) childFail("mkdir /run/systemd/system");
}

void becomeNobody() {
  if (::setgroups(0, nullptr) != 0) childFail("setgroups");
  if (::setresgid(kNobody, kNobody, kNobody) != 0) childFail("setresgid");
  if (::setresuid(kNobody, kNobody, kNobody) != 0) childFail("setresuid");
}

// One pattern of a gtest filter: '*' is any run of characters, '?' one.
bool globMatch(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '*') {
    return globMatch(pattern.substr(1), name) ||
           (!name.empty() && globMatch(pattern, name.substr(1)));
  }
  return !name.empty() && (pattern.front() == '?' || pattern.front() == name.front()) &&
         globMatch(pattern.substr(1), name.substr(1));
}

bool matchesAnyPattern(std::string_view patterns, std::string_view name) {
  while (!patterns.empty()) {
    size_t colon = patterns.find(':');
    if (globMatch(patterns.substr(0, colon), name)) return true;
    if (colon == std::string_view::npos) break;
    patterns.remove_prefix(colon + 1);
  }
  return false;
}

// A gtest filter: ':'-separated patterns, and after a '-' the patterns
// excepted from those before it (all tests when nothing stands before it).
bool matchesFilter(std::string_view filter, std::string_view name) {
  size_t dash = filter.find('-');
  std::string_view positive = filter.substr(0, dash);
  std::string_view negative = dash == std::string_view::npos ? "" : filter.substr(dash + 1);
  if (positive.empty()) positive = "*";
  return matchesAnyPattern(positive, name) && !matchesAnyPattern(negative, name);
}

void mkdirMode(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << "mkdir " << path << ": " << std::strerror(errno);
  // chmod after mkdir: the umask must not take the sticky or write bits away.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << "chmod " << path << ": " << std::strerror(errno);
}

}  // namespace

void E2E::SetUp() {
  std::string base = util::EnvOr("TMPDIR", "/tmp");
  std::string pattern = util::JoinPath(base, "portvane-e2e-XXXXXX");
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr)
      << "mkdtemp " << pattern << ": " << std::strerror(errno);
  root_ = pattern;
  // mkdtemp makes 0700; runs as nobody must be able to walk through.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("bin"), 0755));
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("systemd"), 0755));
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("tmp"), 01777));
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("fakebin"), 0755));
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("hostbin"), 0755));
  // Writable by everyone and not sticky, so that a fake run as nobody can
  // append to a log that a run as root started, and the other way round.
  ASSERT_NO_FATAL_FAILURE(mkdirMode(Path("calls"), 0777));

  // Built from nothing: nothing of the host's environment (its PATH with the
  // real systemctl above all) may reach the tool.
  env_.clear();
  env_["PORTVANE_ETC_DIR"] = Path("etc/realm");
  env_["PORTVANE_BIN_DIR"] = Path("bin");
  env_["PORTVANE_SERVICE_PATH"] = Path("systemd/realm.service");
  env_["TMPDIR"] = Path("tmp");
  env_["PATH"] = Path("fakebin") + ":" + Path("hostbin");
  env_["LANG"] = "C.UTF-8";
  env_["HOME"] = root_;

  LinkHostProgram("ss");
  FakeProgram("systemctl");
  FakeProgram("journalctl");

  // Without root the tool refuses every command that changes the host, and
  // the fixture can neither switch users nor mount; only the tests named in
  // PORTVANE_ANY_USER_E2E_TESTS (tests/CMakeLists.txt, which also gives the
  // others CTest's `root` label) can pass. The skip comes last so that a
  // derived fixture's SetUp still works inside a complete root.
  if (::geteuid() != 0) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (!matchesFilter(PORTVANE_ANY_USER_E2E_TESTS, name)) {
      GTEST_SKIP() << "needs root (run as root, or leave the `root` label out: ctest -LE root)";
    }
  }
}

void E2E::TearDown() {
  if (root_.empty()) return;
  expectRealmAccepts();
  const char* keep = std::getenv("PORTVANE_E2E_KEEP");
  if (keep != nullptr && *keep != '\0') {
    std::cerr << "fixture: keeping " << root_ << "\n";
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (ec) ADD_FAILURE() << "remove " << root_ << ": " << ec.message();
}

// The unit's ExecCondition hands realm only a file with an [[endpoints]]
// line; every such file a test made the tool write must be one that realm
// v2.9.4 starts with.
void E2E::expectRealmAccepts() {
  const std::string file = Path("etc/realm/config.toml");
  const std::string text = ReadFile("etc/realm/config.toml");
  bool has_endpoint = false;
  for (size_t start = 0; start < text.size() && !has_endpoint;) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    has_endpoint = std::string_view(text).substr(start, end - start) == "[[endpoints]]";
    start = end + 1;
  }
  if (!has_endpoint) return;
  util::RunResult check =
      util::ProcessRunner().Run(PORTVANE_REALM_STANDIN, {"--check", "-c", file});
  if (!check.ok()) {
    ADD_FAILURE() << "realm v2.9.4 would refuse the rendered " << file << ":\n"
                  << text << "--- " << check.Detail();
  }
}

std::string E2E::Path(std::string_view rel) const {
  std::string path = root_;
  if (!rel.empty()) {
    path += '/';
    path.append(rel);
  }
  return path;
}

void E2E::FakeProgram(const std::string& name, const std::string& out, const std::string& err,
                      int status) {
  std::string body;
  if (!out.empty()) body += "printf '%s' " + shellQuote(out) + "\n";
  if (!err.empty()) body += "printf '%s' " + shellQuote(err) + " >&2\n";
  body += "exit " + std::to_string(status) + "\n";
  FakeScript(name, body);
}

void E2E::FakeScript(const std::string& name, const std::string& body) {
  // Builtins and absolute paths only: PATH is the fixture's, and a fake must
  // never find the host's program of the same name. The subshell keeps the
  // open umask to the log.
  std::string script = "#!/bin/sh\n";
  script +=
      "(umask 0; printf '%s\\n' \"$*\" >> " + shellQuote(Path("calls/" + name + ".log")) + ")\n";
  script += body;
  if (!script.ends_with('\n')) script += '\n';
  WriteFile("fakebin/" + name, script, 0755);
}

void E2E::RemoveProgram(const std::string& name) {
  std::string path = Path("fakebin/" + name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    ADD_FAILURE() << "unlink " << path << ": " << std::strerror(errno);
  }
}

std::string E2E::Calls(const std::string& name) const { return ReadFile("calls/" + name + ".log"); }

void E2E::LinkHostProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string host = std::string(dir) + "/" + name;
    if (::access(host.c_str(), X_OK) != 0) continue;
    std::string link = Path("hostbin/" + name);
    ::unlink(link.c_str());
    if (::symlink(host.c_str(), link.c_str()) != 0) {
      ADD_FAILURE() << "symlink " << host << " " << link << ": " << std::strerror(errno);
    }
    return;
  }
  ADD_FAILURE() << "host program " << name << " not found";
}

pid_t E2E::spawn(const std::vector<std::string>& args, const RunOptions& options, int in, int out,
                 int err) {
  const std::string binary = PORTVANE_BINARY;
  // Everything the child needs is prepared before fork: after it, the child
  // only makes system calls.
  std::vector<std::string> argv_text = options.launcher;
  if (options.launcher.empty()) {
    argv_text.push_back(options.argv0.empty() ? binary : options.argv0);
  } else {
    argv_text.push_back(binary);
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  const std::string program = options.launcher.empty() ? binary : options.launcher.front();
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A child that stops reading its input must not kill the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies; every other descriptor of
    // the fixture is close-on-exec.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    // An ignored signal stays ignored across exec; the child gets the default.
    ::signal(SIGPIPE, SIG_DFL);
    if (options.with_systemd) enterSystemdNamespace();
    if (options.as_nobody) becomeNobody();
    if (options.address_space > 0) {
      const rlimit limit{options.address_space, options.address_space};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) childFail("setrlimit");
    }
    if (::chdir(root_.c_str()) != 0) childFail("chdir");
    ::execve(program.c_str(), argv.data(), envp.data());
    childFail(program.c_str());
  }
  return pid;
}

RunResult E2E::Run(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult result;
  // Standard input: an anonymous file holding the text (seekable, like a
  // redirected file), or a pipe fed from here while the child runs.
  int stdin_fd = -1;
  int feed_fd = -1;
  if (options.stdin_pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return result;
    }
    stdin_fd = fds[0];
    feed_fd = fds[1];
    ::fcntl(feed_fd, F_SETFL, O_NONBLOCK);
  } else {
    stdin_fd = ::memfd_create("portvane-stdin", MFD_CLOEXEC);
    if (stdin_fd < 0) {
      ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
      return result;
    }
    writeWhole(stdin_fd, options.stdin_text);
    ::lseek(stdin_fd, 0, SEEK_SET);
  }
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  pid_t pid = spawn(args, options, stdin_fd, out_pipe[1], err_pipe[1]);
  if (pid < 0) return result;

  ::close(stdin_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::string_view feed = options.stdin_text;
  if (feed_fd >= 0 && feed.empty()) {
    ::close(feed_fd);
    feed_fd = -1;
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // Drain both outputs together (and feed the input pipe) so that no pipe
  // filling up can stall the child.
  while (out_fd >= 0 || err_fd >= 0 || feed_fd >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (feed_fd >= 0) fds[count++] = {feed_fd, POLLOUT, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == feed_fd) {
        ssize_t n = ::write(fd, feed.data(), feed.size());
        if (n > 0) feed.remove_prefix(static_cast<size_t>(n));
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || feed.empty()) {
          ::close(feed_fd);
          feed_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fd);
        (fd == out_fd ? out_fd : err_fd) = -1;
        continue;
      }
      (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(n));
    }
  }
  if (feed_fd >= 0) ::close(feed_fd);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

std::unique_ptr<StartedRun> E2E::Start(const std::vector<std::string>& args,
                                       const RunOptions& options) {
  const int n = ++started_;
  const std::string out_path = Path("started-" + std::to_string(n) + ".out");
  const std::string err_path = Path("started-" + std::to_string(n) + ".err");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return nullptr;
  }
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = spawn(args, options, fds[0], out, err);
  ::close(fds[0]);
  ::close(out);
  ::close(err);
  if (pid < 0) {
    ::close(fds[1]);
    return nullptr;
  }
  return std::make_unique<StartedRun>(pid, fds[1], out_path, err_path);
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StartedRun::~StartedRun() {
  if (!reaped_) {
    // A test that failed half way must not leave the run behind.
    ::kill(pid_, SIGKILL);
    Wait();
  }
  CloseInput();
}

void StartedRun::Write(std::string_view text) { writeWhole(input_, text); }

void StartedRun::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string StartedRun::OutputSoFar(bool error_stream) const {
  return slurp(error_stream ? err_path_ : out_path_);
}

bool StartedRun::WaitForOutput(std::string_view text, bool error_stream) {
  return WaitUntil([&] { return OutputSoFar(error_stream).find(text) != std::string::npos; });
}

bool StartedRun::WaitUntil(const std::function<bool()>& ready) {
  for (;;) {
    if (ready()) return true;
    if (reaped_) return false;
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = status;
      continue;  // one last look at what it wrote
    }
    // A short pause between looks; the condition, not the pause, decides.
    ::usleep(2000);
  }
}

void StartedRun::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

RunResult StartedRun::Wait() {
  CloseInput();
  while (!reaped_) {
    if (::waitpid(pid_, &status_, 0) == pid_) {
      reaped_ = true;
    } else if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      break;
    }
  }
  RunResult result;
  if (WIFEXITED(status_)) result.status = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.status = 128 + WTERMSIG(status_);
  result.out = slurp(out_path_);
  result.err = slurp(err_path_);
  return result;
}

std::string E2E::ReadFile(std::string_view rel) const {
  std::ifstream in(Path(rel), std::ios::binary);
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void E2E::WriteFile(std::string_view rel, std::string_view content, int mode) {
  std::string path = Path(rel);
  // Missing parents get 0755 whatever the test process's umask is.
  std::string parent = util::DirName(path);
  for (size_t slash = root_.size() + 1; slash != std::string::npos;) {
    slash = parent.find('/', slash + 1);
    std::string dir = parent.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) == 0) {
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0) << "chmod " << dir << ": " << std::strerror(errno);
    } else {
      ASSERT_EQ(errno, EEXIST) << "mkdir " << dir << ": " << std::strerror(errno);
    }
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  writeWhole(fd, content);
  ASSERT_EQ(::fchmod(fd, static_cast<mode_t>(mode)), 0) << "chmod " << path;
  ASSERT_EQ(::close(fd), 0) << "close " << path;
}

bool E2E::Exists(std::string_view rel) const {
  struct stat st;
  return ::lstat(Path(rel).c_str(), &st) == 0;
}

int E2E::Mode(std::string_view rel) const {
  struct stat st;
  if (::stat(Path(rel).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

HeldPort::HeldPort(bool udp) {
  fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind 127.0.0.1:0: " << std::strerror(errno);
    return;
  }
  if (!udp && ::listen(fd_, 16) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    return;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "getsockname: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace portvane::testing

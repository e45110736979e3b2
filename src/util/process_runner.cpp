// Running external programs: PATH look-up, posix_spawn, both pipes drained
// together with poll, an optional time limit, and the "%s %s 失败：%s" text.
#include "util/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

extern char** environ;

namespace portvane::util {

namespace {

// An existing file that is not a directory and that the effective user may
// execute (AT_EACCESS: a set-user-id run is judged by its effective ids).
bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The path to start for `name`, or the failure detail. A name with "/" is a
// path already; any other name is searched in PATH, whose empty elements
// stand for the current directory. A hit in a relative directory is refused
// so that a stray "." in PATH cannot make a root-run tool start a program
// out of whatever directory the operator happens to be in.
std::expected<std::string, std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view dirs = env == nullptr ? std::string_view() : std::string_view(env);
  // An empty PATH has no elements at all; "a::b" and "a:" hold empty ones.
  for (size_t start = 0; !dirs.empty();) {
    size_t colon = dirs.find(':', start);
    std::string_view dir = dirs.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate.append(name);
    if (isExecutableFile(candidate)) {
      if (candidate.front() != '/') {
        return std::unexpected("exec: " + Quote(name) +
                               ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected("exec: " + Quote(name) + ": executable file not found in $PATH");
}

// Moves a descriptor above standard input, output and error, so that the
// child's redirections onto 0, 1 and 2 never overwrite a pipe end (which
// happens when the tool itself was started with one of them closed).
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

// A close-on-exec pipe whose ends are both above 2.
int openPipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = aboveStdio(fds[0]);
  int err = p.read < 0 ? errno : 0;
  p.write = aboveStdio(fds[1]);
  if (err == 0 && p.write < 0) err = errno;
  return err;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts the child with stdin from /dev/null and stdout/stderr on the pipes.
// Returns 0 or the errno of the start (posix_spawn reports a failed exec).
int spawnChild(const std::string& path, std::string_view name, const std::vector<std::string>& args,
               const Pipe& out, const Pipe& err, pid_t& pid) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.emplace_back(name);  // argument zero is the name as the caller wrote it
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  // Descriptors opened elsewhere in the process without close-on-exec (by a
  // library, say) must not reach the child: one that holds a copy of a pipe
  // would keep this call waiting, one that holds a file would leak it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and nothing blocked,
  // whatever this process changed for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads both pipes until each reaches its end, whichever fills first, so a
// child blocked on a full stderr pipe never waits for us to finish stdout.
// Returns 0 or the errno of the first read failure; a failed stream is
// closed and the other one still drained. With a deadline, returns ETIME
// when it passes first.
using Clock = std::chrono::steady_clock;

int drain(int out_fd, int err_fd, std::string& out, std::string& err,
          std::optional<Clock::time_point> deadline) {
  int fds[2] = {out_fd, err_fd};
  std::string* sinks[2] = {&out, &err};
  int failure = 0;
  char buffer[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2];
    int which[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polled[n] = {fds[i], POLLIN, 0};
      which[n++] = i;
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        failure = ETIME;
        break;
      }
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    }
    if (poll(polled, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      if (failure == 0) failure = errno;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (polled[k].revents == 0) continue;
      int i = which[k];
      ssize_t got = read(fds[i], buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        closeFd(fds[i]);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (failure == 0) failure = errno;
        closeFd(fds[i]);
      }
    }
  }
  closeFd(fds[0]);
  closeFd(fds[1]);
  return failure;
}

// "signal: killed" and the like.
std::string describeSignal(int sig) {
  const char* text = sigdescr_np(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "signal: " + name;
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return joined;
}

}  // namespace

std::string RunResult::Detail() const {
  if (!err.empty()) return err;
  if (!out.empty()) return out;
  if (!start_error.empty()) return start_error;
  if (timed_out) return "time limit reached, " + describeSignal(SIGKILL);
  if (signal != 0) return describeSignal(signal);
  if (exit_code != 0) return "exit status " + std::to_string(exit_code);
  return io_error;
}

Error CommandError(std::string_view program, const std::vector<std::string>& args,
                   const RunResult& result) {
  std::string text(program);
  text.append(" ").append(joinArgs(args)).append(" 失败：").append(result.Detail());
  return Error(std::move(text));
}

Result<> Runner::Check(std::string_view program, const std::vector<std::string>& args) {
  RunResult run = Run(program, args);
  if (run.ok()) return {};
  return Fail(CommandError(program, args, run));
}

RunResult ProcessRunner::Run(std::string_view name, const std::vector<std::string>& args,
                             std::chrono::milliseconds limit) {
  RunResult result;
  auto path = lookPath(name);
  if (!path) {
    result.start_error = path.error();
    return result;
  }

  Pipe out, err;
  int pipe_err = openPipe(out);
  if (pipe_err == 0) pipe_err = openPipe(err);
  if (pipe_err != 0) {
    closeFd(out.read), closeFd(out.write), closeFd(err.read), closeFd(err.write);
    result.start_error = "pipe: " + ErrnoText(pipe_err);
    return result;
  }

  std::optional<Clock::time_point> deadline;
  if (limit.count() > 0) deadline = Clock::now() + limit;
  pid_t pid = -1;
  int spawn_err = spawnChild(*path, name, args, out, err, pid);
  // Our copies of the write ends must go, or the reads below never see the
  // end of the streams.
  closeFd(out.write);
  closeFd(err.write);
  if (spawn_err != 0) {
    closeFd(out.read);
    closeFd(err.read);
    result.start_error = *path + ": " + ErrnoText(spawn_err);
    return result;
  }

  std::string out_text, err_text;
  int read_err = drain(out.read, err.read, out_text, err_text, deadline);
  if (read_err == ETIME) {
    // A program past its limit is stopped for good; a grandchild that still
    // holds the pipes no longer matters, as they are closed on our side.
    ::kill(pid, SIGKILL);
    result.timed_out = true;
    read_err = 0;
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.io_error = "wait: " + ErrnoText(errno);
      break;
    }
  }
  if (result.io_error.empty()) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !result.timed_out) result.signal = WTERMSIG(status);
  }
  if (read_err != 0 && result.io_error.empty()) result.io_error = "read: " + ErrnoText(read_err);
  result.out = Trim(out_text);
  result.err = Trim(err_text);
  return result;
}

bool ProcessRunner::Exists(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return isExecutableFile(std::string(name));
  return lookPath(name).has_value();
}

}  // namespace portvane::util

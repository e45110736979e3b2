// The program runner of the system tests.
#include "system/program.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portvane::testing {

namespace {

std::string readAll(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv) {
  RunResult result;
  if (argv.empty()) {
    result.err = "no program";
    return result;
  }
  // Prepared before fork: the child only makes system calls.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  // args points into `words`, which must outlive execv.
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // Close-on-exec keeps these out of the started program except as the dup2 copies on 1 and 2,
  // which do not carry the flag.
  int out = ::memfd_create("program-out", MFD_CLOEXEC);
  int err = ::memfd_create("program-err", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    result.err = std::string("memfd_create: ") + std::strerror(errno);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return result;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Any failure here ends the child with 127 without a message, as its standard error may not be
    // redirected yet.
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        ::dup2(err, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv(args[0], args.data());
    const char* why = strerrordesc_np(errno);
    const char* parts[] = {"exec ", args[0], ": ", why != nullptr ? why : "error", "\n"};
    for (const char* part : parts) {
      if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) break;
    }
    ::_exit(127);
  }
  if (pid < 0) {
    result.err = std::string("fork: ") + std::strerror(errno);
    ::close(out);
    ::close(err);
    return result;
  }
  int status = 0;
  // Retried when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A signal death gives 128 plus the signal number, so signal 9 gives 137; in any other case
    // status keeps its initial value.
    result.status = 128 + WTERMSIG(status);
  }
  // Read only after the child has ended, so both files hold all of its output.
  result.out = readAll(out);
  result.err = readAll(err);
  ::close(out);
  ::close(err);
  return result;
}

}  // namespace portvane::testing

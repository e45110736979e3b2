// Mount namespace, mounts, started-and-killed runs and listings for the
// fault injection tests.
#include "support/fault_injection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace portvane::testing {

void EnterPrivateMountNamespace() {
  // The flag is set only after both mount calls succeed, so a call that failed an assertion is
  // tried again by the next one.
  static bool entered = false;
  if (entered) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS): " << std::strerror(errno);
  // Without this a mount made here would show up in the host's namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "mount --make-rprivate /: " << std::strerror(errno);
  entered = true;
}

void MountTmpfs(const std::string& dir, size_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ASSERT_FALSE(ec) << "mkdir " << dir << ": " << ec.message();
  // For bytes = 1048576 the options read "size=1048576,mode=0755"; tmpfs takes the size in bytes.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
      << "mount tmpfs " << dir << ": " << std::strerror(errno);
}

void BindReadOnly(const std::string& dir) {
  // A bind mount ignores MS_RDONLY when it is first made, so read-only needs the separate remount
  // that follows.
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0)
      << "mount --bind " << dir << ": " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << "mount -o remount,bind,ro " << dir << ": " << std::strerror(errno);
}

void Unmount(const std::string& dir) {
  // MNT_DETACH detaches even while files under dir are still open, so a test holding a descriptor
  // does not fail here.
  EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0)
      << "umount " << dir << ": " << std::strerror(errno);
}

size_t FillFileSystem(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << "open " << path << ": " << std::strerror(errno);
  if (fd < 0) return 0;
  const std::string block(4096, 'x');
  size_t total = 0;
  // Whole pages first, then single bytes for whatever is left of the last one.
  for (size_t chunk : {block.size(), size_t{1}}) {
    for (;;) {
      ssize_t n = ::write(fd, block.data(), chunk);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Any other error is recorded but still ends the loop, so the function always returns.
      EXPECT_EQ(errno, ENOSPC) << "write " << path << ": " << std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return total;
}

std::set<std::string> DirNames(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // Using the error_code overloads, an unreadable dir stops the loop quietly, leaving whatever
  // names were gathered so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

bool IsTempName(const std::string& name) {
  size_t at = name.rfind(".tmp.");
  // rfind finds the last ".tmp.". An empty base (".tmp.7") and an empty digit run ("a.tmp.") are
  // both rejected. For example, "config.toml.tmp.4711" is true and "a.tmp.12x" is false.
  if (at == std::string::npos || at == 0 || at + 5 == name.size()) return false;
  return name.find_first_not_of("0123456789", at + 5) == std::string::npos;
}

pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& cwd) {
  // Everything is prepared before fork; the child only makes system calls.
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // execve takes non-const char*, hence the owned copies whose data() is writable.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return -1;
  }
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    // A child that cannot redirect its streams or change directory exits with 127, the same status
    // as a failed execve.
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
        ::dup2(null_fd, STDERR_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, SIGKILL (9) gives 137, as a shell reports it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace portvane::testing

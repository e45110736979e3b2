// Atomic installation of an executable: copy to a temporary name beside the
// target, make it 0755, sync, and rename it over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "realm/download_internal.h"
#include "util/path.h"
#include "util/random.h"

namespace portvane::realm {

namespace {

// Gives up on random names after this many collisions (a full directory of
// leftovers, not bad luck).
constexpr int kNameAttempts = 10000;

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies everything from `src` to `dst`; the error names the side that failed.
util::Result<> copyFd(int src, const std::string& src_path, int dst, const std::string& dst_path) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(src, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("read", src_path, errno));
    }
    if (n == 0) return {};
    if (!writeAll(dst, buffer, static_cast<size_t>(n))) {
      return util::Fail(util::Error::Sys("write", dst_path, errno));
    }
  }
}

}  // namespace

util::Result<> mkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, ENOTDIR));
  }
  const std::string parent = util::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, perm); !made) return made;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; only a directory will do.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, err));
  }
  return {};
}

util::Result<> installBinary(const std::string& source, const std::string& target) {
  const std::string dir = util::DirName(target);
  const std::string base = util::BaseName(target);
  std::string temp;
  int temp_fd = -1;
  for (int attempt = 0;; ++attempt) {
    temp = util::JoinPath(dir, base + ".tmp." + std::to_string(util::RandomU32()));
    temp_fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (temp_fd >= 0) break;
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return util::Fail(util::Error::Sys("open", temp, errno));
    }
  }
  // After a successful rename the name is gone and this finds nothing.
  ScopeExit remove_temp([&] { unlink(temp.c_str()); });

  int src_fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (src_fd < 0) {
    int err = errno;
    close(temp_fd);
    return util::Fail(util::Error::Sys("open", source, err));
  }
  ScopeExit close_source([&] { close(src_fd); });

  if (auto copied = copyFd(src_fd, source, temp_fd, temp); !copied) {
    close(temp_fd);
    return copied;
  }
  // fchmod is not subject to the umask, so the result is exactly 0755.
  if (fchmod(temp_fd, 0755) != 0) {
    int err = errno;
    close(temp_fd);
    return util::Fail(util::Error::Sys("chmod", temp, err));
  }
  // The data must be on disk before the name points at it, or a crash could
  // leave an empty or partial executable under the target's name.
  if (fsync(temp_fd) != 0) {
    int err = errno;
    close(temp_fd);
    return util::Fail(util::Error::Sys("sync", temp, err));
  }
  if (close(temp_fd) != 0) return util::Fail(util::Error::Sys("close", temp, errno));
  if (rename(temp.c_str(), target.c_str()) != 0) {
    return util::Fail(util::Error::Sys2("rename", temp, target, errno));
  }
  if (chmod(target.c_str(), 0755) != 0) return util::Fail(util::Error::Sys("chmod", target, errno));
  return {};
}

}  // namespace portvane::realm

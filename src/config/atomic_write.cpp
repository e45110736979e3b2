// Directory creation and the atomic replacement of a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/store_internal.h"
#include "util/path.h"
#include "util/random.h"

namespace portvane::config {

namespace {

// Names tried before giving up on an ever-colliding temporary name.
constexpr int kTempAttempts = 10000;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

util::Result<> writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Makes the rename itself durable: until the directory entry reaches the
// disk, a power loss can bring back the old file after the change was
// reported as saved.
util::Result<> syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Error::Sys("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // A file system that cannot flush directories at all says so with EINVAL;
  // there is nothing more to make durable there.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) {
    return util::Fail(util::Error::Sys("sync", dir, err));
  }
  return {};
}

}  // namespace

util::Result<> mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, ENOTDIR));
  }
  std::string parent = util::DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = mkdirAll(parent, perm); !made) return made;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory is all we want.
    if (isDirectory(path)) return {};
    return util::Fail(util::Error::Sys("mkdir", path, err));
  }
  return {};
}

util::Result<> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t perm) {
  const std::string dir = util::DirName(path);
  if (auto made = mkdirAll(dir, 0755); !made) return made;

  // The temporary file lives beside the target so that the rename stays on
  // one file system and is atomic.
  const std::string prefix = (dir.back() == '/' ? dir : dir + "/") + util::BaseName(path) + ".tmp.";
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp = prefix + std::to_string(util::RandomU32());
    fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return util::Fail(util::Error::Sys("open", temp, errno));

  bool renamed = false;
  auto result = [&]() -> util::Result<> {
    if (auto written = writeAll(fd, bytes, temp); !written) {
      ::close(fd);
      return written;
    }
    // The mode is set explicitly so that the umask does not narrow it.
    if (::fchmod(fd, perm) != 0) {
      int err = errno;
      ::close(fd);
      return util::Fail(util::Error::Sys("chmod", temp, err));
    }
    if (::fsync(fd) != 0) {
      int err = errno;
      ::close(fd);
      return util::Fail(util::Error::Sys("sync", temp, err));
    }
    if (::close(fd) != 0) return util::Fail(util::Error::Sys("close", temp, errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      return util::Fail(util::Error::Sys2("rename", temp, path, errno));
    }
    renamed = true;
    return syncDirectory(dir);
  }();
  // After a successful rename the temporary name is gone already; removing it
  // again could only hit another writer's file.
  if (!renamed) ::unlink(temp.c_str());
  return result;
}

}  // namespace portvane::config

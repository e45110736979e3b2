// File primitives: descriptor ownership, whole writes and reads, mkdir -p,
// exclusive temporary files and atomic replacement.
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>

#include "util/path.h"
#include "util/random.h"

namespace portvane::util {

namespace {

// Names tried before giving up on an ever-colliding temporary name.
constexpr int kNameAttempts = 10000;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "<dir>/<base>.tmp." with exactly one slash after the directory.
std::string tempPrefix(const std::string& dir, std::string_view base) {
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix.append(base).append(".tmp.");
  return prefix;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> UniqueFd::Close(std::string_view path) {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // The descriptor is gone after close whatever it reports, EINTR included.
  if (::close(fd) != 0) return Fail(Error::Sys("close", path, errno));
  return {};
}

Result<> WriteAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> MakeDirs(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::Sys("mkdir", path, ENOTDIR));
  }
  const std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, perm); !made) return made;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory is all we want.
    if (isDirectory(path)) return {};
    return Fail(Error::Sys("mkdir", path, err));
  }
  return {};
}

Result<> SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", dir, errno));
  // A file system that cannot flush directories at all says so with EINVAL;
  // there is nothing more to make durable there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Fail(Error::Sys("sync", dir, errno));
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // Non-blocking, so that a FIFO planted at the path fails here instead of
  // waiting for a writer while the caller holds the store lock.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::Sys("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::Sys("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("read", path, EISDIR));
  // A device would hand out bytes for ever (/dev/zero) or wait for a person
  // (/dev/tty); only a regular file holds a store.
  if (!S_ISREG(st.st_mode)) return Fail(Error("read " + path + ": 不是普通文件"));
  std::string data;
  try {
    if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size) + 1);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Sys("read", path, errno));
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return Fail(Error::Sys("read", path, ENOMEM));
  } catch (const std::length_error&) {
    return Fail(Error::Sys("read", path, ENOMEM));
  }
  return data;
}

TempFile::TempFile(UniqueFd fd, std::string path, std::string dir)
    : fd_(std::move(fd)),
      path_(std::move(path)),
      dir_(std::move(dir)),
      cleanup_(path_, InterruptCleanup::Kind::kFile) {}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view base) {
  // Beside the target, so that the final rename stays on one file system and
  // is atomic.
  const std::string prefix = tempPrefix(dir, base);
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = prefix + std::to_string(RandomU32());
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(UniqueFd(fd), std::move(path), dir);
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return Fail(Error::Sys("open", path, errno));
    }
  }
}

TempFile::~TempFile() {
  // A moved-from object has no path. After a successful publication the name
  // is gone already; removing it again could only hit another writer's file.
  if (!path_.empty() && !published_) ::unlink(path_.c_str());
}

Result<> TempFile::Finish(mode_t perm) {
  // fchmod is not subject to the umask, so the mode is exactly `perm`.
  if (::fchmod(fd_.get(), perm) != 0) return Fail(Error::Sys("chmod", path_, errno));
  // The data must be on disk before a name points at it, or a crash could
  // leave an empty or partial file under the target's name.
  if (::fsync(fd_.get()) != 0) return Fail(Error::Sys("sync", path_, errno));
  return fd_.Close(path_);
}

Result<> TempFile::ReplaceInto(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Fail(Error::Sys2("rename", path_, target, errno));
  }
  published_ = true;
  cleanup_.Release();
  // Until the directory entry reaches the disk, a power loss can bring back
  // the old file after the change was reported as done.
  return SyncDirectory(dir_);
}

Result<bool> TempFile::PublishNew(const std::string& target) {
  // RENAME_NOREPLACE fails instead of replacing; file systems without it
  // (EINVAL) get the same guarantee from link, which never replaces either.
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (err == EEXIST) return false;
    if (err != EINVAL && err != ENOSYS) return Fail(Error::Sys2("rename", path_, target, err));
    if (::link(path_.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return false;
      return Fail(Error::Sys2("link", path_, target, errno));
    }
    ::unlink(path_.c_str());
  }
  published_ = true;
  cleanup_.Release();
  if (auto synced = SyncDirectory(dir_); !synced) return Fail(synced.error());
  return true;
}

namespace {

// A finished TempFile beside `path` that holds `bytes` with exactly `perm`,
// ready to be put in place.
Result<TempFile> writtenTempFile(const std::string& path, std::string_view bytes, mode_t perm,
                                 bool make_parent) {
  const std::string dir = DirName(path);
  if (make_parent) {
    if (auto made = MakeDirs(dir, 0755); !made) return Fail(made.error());
  }
  auto temp = TempFile::Create(dir, BaseName(path));
  if (!temp) return temp;
  if (auto written = WriteAll(temp->fd(), bytes, temp->path()); !written) {
    return Fail(written.error());
  }
  if (auto finished = temp->Finish(perm); !finished) return Fail(finished.error());
  return temp;
}

}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t perm,
                         bool make_parent) {
  auto temp = writtenTempFile(path, bytes, perm, make_parent);
  if (!temp) return Fail(temp.error());
  return temp->ReplaceInto(path);
}

Result<bool> WriteFileIfAbsent(const std::string& path, std::string_view bytes, mode_t perm) {
  auto temp = writtenTempFile(path, bytes, perm, /*make_parent=*/true);
  if (!temp) return Fail(temp.error());
  return temp->PublishNew(path);
}

Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix, mode_t perm,
                                  InterruptCleanup& cleanup) {
  for (int attempt = 0;; ++attempt) {
    std::string path = JoinPath(parent, std::string(prefix) + std::to_string(RandomU32()));
    if (::mkdir(path.c_str(), perm) == 0) {
      cleanup = InterruptCleanup(path, InterruptCleanup::Kind::kDirectory);
      return path;
    }
    if (errno != EEXIST || attempt + 1 >= kNameAttempts) {
      return Fail(Error::Sys("mkdir", path, errno));
    }
  }
}

void RemoveTree(const std::string& path) {
  // remove_all removes a symbolic link itself, never what it points to.
  std::error_code ignored;
  try {
    std::filesystem::remove_all(path, ignored);
  } catch (...) {  // allocation failure inside the walk: a clean-up may give up
  }
}

}  // namespace portvane::util

// The store lock: one writer at a time, so that concurrent runs apply their
// changes one after another instead of the later write discarding the other.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/store.h"
#include "config/store_internal.h"
#include "util/path.h"

namespace portvane::config {

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StoreLock::~StoreLock() {
  // Closing the last descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

util::Result<StoreLock> LockStore() {
  // A separate file rather than the store itself: the store is replaced by
  // rename on every save, and a lock on a replaced file protects nothing.
  const std::string path = StorePath() + ".lock";
  if (auto made = mkdirAll(util::DirName(path), 0755); !made) return util::Fail(made.error());
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  StoreLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return util::Fail(util::Error::Sys("flock", path, errno));
  }
  return lock;
}

}  // namespace portvane::config

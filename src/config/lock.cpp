// The writers' lock: one writer at a time, so that concurrent runs apply
// their changes one after another instead of the later write discarding the
// other, and a bounded, visible wait instead of a silent hang.
#include "config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "util/file.h"
#include "util/path.h"

namespace portvane::config {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting writer tries again: often enough that a short wait
// costs little, rarely enough that a long one costs nothing.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{100};

// The lock file's descriptor, none when a reader may go on without it, or
// the error. A separate file rather than the store itself: the store is
// replaced by rename on every save, and a lock on a replaced file protects
// nothing.
util::Result<util::UniqueFd> openLockFile(const std::string& path, LockUse use) {
  // O_NOFOLLOW: root must never create or open whatever a link planted here
  // names. O_NONBLOCK: a FIFO planted here must not stall the open.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
  if (!fd && errno == EROFS) {
    // An existing lock file can still be locked through a read-only
    // descriptor.
    fd = util::UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!fd) {
      if (use == LockUse::kRead && errno == ENOENT) return util::UniqueFd();
      errno = EROFS;
    }
  }
  if (!fd) {
    const int err = errno;
    if (err == ELOOP) return util::Fail(fmt::format("锁文件 {} 是符号链接，拒绝使用", path));
    if (err == EROFS && use == LockUse::kRead) return util::UniqueFd();
    return util::Fail(util::Error::Sys("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return util::Fail(fmt::format("锁文件 {} 不是普通文件", path));
  }
  return fd;
}

}  // namespace

util::Result<StoreLock> LockStore(const std::string& store_path, LockUse use, util::Writer& notices,
                                  const LockWait& wait) {
  const std::string path = store_path + ".lock";
  if (auto made = util::MakeDirs(util::DirName(path), 0755); !made) {
    if (use == LockUse::kRead && made.error().code() == EROFS) return StoreLock();
    return util::Fail(util::Error::Wrap("创建配置目录失败：%w", made.error()));
  }
  auto fd = openLockFile(path, use);
  if (!fd) return util::Fail(fd.error());
  if (!*fd) return StoreLock();
  StoreLock lock(std::move(*fd));

  // Polling rather than a blocking flock: the wait stays bounded and the
  // operator learns what it is waiting for, without a timer signal.
  const auto start = Clock::now();
  bool noticed = false;
  auto retry = kFirstRetry;
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return util::Fail(util::Error::Sys("flock", path, errno));
    }
    const auto waited = Clock::now() - start;
    if (waited >= wait.give_up_after) {
      return util::Fail(fmt::format("等待锁文件 {} 超时：另一个 portvane 命令运行了 {} 秒仍未结束",
                                    path, std::chrono::ceil<std::chrono::seconds>(waited).count()));
    }
    if (!noticed && waited >= wait.notice_after) {
      util::WriteIgnore(notices,
                        fmt::format("正在等待另一个 portvane 命令结束（锁文件 {}）……\n", path));
      noticed = true;
    }
    std::this_thread::sleep_for(retry);
    retry = std::min(retry * 2, kLongestRetry);
  }
}

}  // namespace portvane::config

// The writers' lock on the rule store.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/file.h"
#include "util/io.h"

namespace portvane::config {

enum class LockUse {
  kWrite,  // the command writes the store: every failure is an error
  // The command only reads the store (restart, a re-run install): when the
  // lock file cannot be made because the file system is read-only, it goes
  // on without the lock.
  kRead,
};

struct LockWait {
  // After this long, one line on the notices writer says what we wait for.
  std::chrono::milliseconds notice_after{1000};
  // After this long, the wait fails with an error naming the lock file.
  std::chrono::milliseconds give_up_after{60'000};
};

class StoreLock;

// Takes the lock for the store at `store_path`: "<store_path>.lock", created
// (0600, never through a symbolic link) with its directory
// ("创建配置目录失败：%w") when missing.
util::Result<StoreLock> LockStore(const std::string& store_path, LockUse use, util::Writer& notices,
                                  const LockWait& wait = {});

// An exclusive advisory lock on "<store>.lock", held by every command that
// writes the store or realm's configuration, so that concurrent runs change
// the store one after another and none is lost. Released on destruction.
// It is never held while a person answers a prompt.
class StoreLock {
 public:
  StoreLock() = default;  // holds nothing (a reader on a read-only file system)

  bool held() const { return static_cast<bool>(fd_); }

 private:
  friend util::Result<StoreLock> LockStore(const std::string&, LockUse, util::Writer&,
                                           const LockWait&);
  explicit StoreLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the last descriptor of the open file releases the flock.
  util::UniqueFd fd_;
};

}  // namespace portvane::config

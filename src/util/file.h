// File primitives shared by every file the tool writes: the store, realm's
// configuration, the systemd unit and the realm executable.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/interrupt.h"

namespace portvane::util {

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the close's own failure ("close <path>: ..."),
  // which on some file systems is where a failed write-back shows.
  Result<> Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes; "write <path>: ..." on failure.
Result<> WriteAll(int fd, std::string_view bytes, std::string_view path);

// Creates `path` and its missing parents with `perm`; an existing directory
// (also one made concurrently) is success. "mkdir <path>: ..." on failure.
Result<> MakeDirs(const std::string& path, mode_t perm);

// Flushes a directory's entries, so that a rename in it survives a power
// loss. A file system that cannot flush directories is not an error.
Result<> SyncDirectory(const std::string& dir);

// The whole content of a regular file. Opening never blocks, so a FIFO or a
// device at the path fails at once ("read <path>: 不是普通文件"); a directory
// fails as a read would ("read <path>: Is a directory"); a file too large for
// memory fails with ENOMEM's text.
Result<std::string> ReadRegularFile(const std::string& path);

// A new file "<dir>/<base>.tmp.<random>", created exclusively with mode 0600
// (a taken name draws another number). Until it is published or destroyed,
// a fatal signal removes it; destruction removes it unless it was published.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir, std::string_view base);
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Sets the mode to exactly `perm` (the umask does not narrow it), flushes
  // the data to storage and closes the file.
  Result<> Finish(mode_t perm);
  // Renames the finished file over `target`, replacing whatever is there (a
  // symbolic link itself, never what it points to), then flushes the
  // directory.
  Result<> ReplaceInto(const std::string& target);
  // Puts the finished file at `target` only when nothing exists there;
  // false (and the temporary file removed) when something does.
  Result<bool> PublishNew(const std::string& target);

 private:
  TempFile(UniqueFd fd, std::string path, std::string dir);
  UniqueFd fd_;
  std::string path_;
  std::string dir_;
  InterruptCleanup cleanup_;
  bool published_ = false;
};

// Replaces `path` atomically with `bytes` and exactly `perm`: a TempFile
// beside it, written, finished, renamed, the directory flushed. A reader or
// a crash sees the old or the new file, never a part. With `make_parent` the
// directory is created first (0755).
Result<> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t perm,
                         bool make_parent = true);

// Puts a file holding `bytes` with exactly `perm` at `path` only when nothing
// exists there, written and flushed before it appears under that name and
// never replacing what another process put there meanwhile: true when it
// was put, false when something was there. The directory is created first
// (0755).
Result<bool> WriteFileIfAbsent(const std::string& path, std::string_view bytes, mode_t perm);

// A new directory "<parent>/<prefix><random>" with `perm`, removed by a
// fatal signal while `cleanup` is held (see InterruptCleanup).
Result<std::string> CreateTempDir(const std::string& parent, std::string_view prefix, mode_t perm,
                                  InterruptCleanup& cleanup);

// Removes `path` and everything below it without following symbolic links;
// failures are ignored (a clean-up step).
void RemoveTree(const std::string& path);

}  // namespace portvane::util

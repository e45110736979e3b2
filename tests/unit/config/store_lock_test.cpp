// The store lock: created on demand and never through a link, exclusive
// between processes, and a wait that speaks up and gives up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/lock.h"
#include "config_fixture.h"
#include "util/io.h"

namespace portvane::config {
namespace {

using testing::modeOf;
using testing::writeFile;

class StoreLockTest : public testing::TempRootTest {
 protected:
  util::Result<StoreLock> Lock(const std::string& store, const LockWait& wait = {}) {
    return LockStore(store, LockUse::kWrite, notices_, wait);
  }
  util::StringWriter notices_;
};

TEST_F(StoreLockTest, CreatesTheLockFileBesideTheStore) {
  {
    auto lock = Lock(StoreFile());
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_TRUE(lock->held());
    EXPECT_EQ(modeOf(StoreFile() + ".lock"), 0600);
  }
  // Released on destruction: taking it again does not wait.
  auto again = Lock(StoreFile());
  ASSERT_TRUE(again.has_value());
  StoreLock moved = std::move(*again);  // the moved-from value must not release it twice

  auto other = Lock(Path("elsewhere/s.json"));
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(modeOf(Path("elsewhere/s.json.lock")), 0600);
  EXPECT_EQ(notices_.text(), "");
}

TEST_F(StoreLockTest, Failures) {
  writeFile(Path("file"), "x");
  writeFile(Path("target"), "not to be touched", 0644);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("linked.lock").c_str()), 0);
  ASSERT_EQ(::symlink(Path("absent").c_str(), Path("dangling.lock").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir.lock").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo.lock").c_str(), 0600), 0);
  struct Case {
    const char* store;
    std::string error;
  };
  const Case kCases[] = {
      {"file/s.json", "创建配置目录失败：mkdir " + Path("file") + ": Not a directory"},
      // A link planted at the lock path is neither followed nor replaced:
      // root would otherwise create or open whatever file it names.
      {"linked", "锁文件 " + Path("linked.lock") + " 是符号链接，拒绝使用"},
      {"dangling", "锁文件 " + Path("dangling.lock") + " 是符号链接，拒绝使用"},
      {"dir", "open " + Path("dir.lock") + ": Is a directory"},
      {"fifo", "锁文件 " + Path("fifo.lock") + " 不是普通文件"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.store);
    auto lock = Lock(Path(c.store));
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().text(), c.error);
  }
  EXPECT_EQ(testing::readFile(Path("target")), "not to be touched");
  EXPECT_EQ(modeOf(Path("target")), 0644);
  EXPECT_EQ(modeOf(Path("absent")), -1);
}

// A child holds the lock until the parent's LockStore reports that it waits
// (its notice goes to a pipe the child reads), and says so just before it
// lets go, so the parent can tell that it got the lock after the release
// and not before.
TEST_F(StoreLockTest, SecondHolderWaitsForTheFirst) {
  int held[2];
  int waiting[2];
  int releasing[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(waiting), 0);
  ASSERT_EQ(::pipe2(releasing, O_NONBLOCK), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(waiting[1]);
    auto lock = Lock(StoreFile());
    if (!lock) ::_exit(2);
    if (::write(held[1], "L", 1) != 1) ::_exit(4);
    char line[512];
    if (::read(waiting[0], line, sizeof line) <= 0) ::_exit(5);
    if (::write(releasing[1], "R", 1) != 1) ::_exit(6);
    ::_exit(0);  // closing the descriptor releases the lock
  }
  ::close(held[1]);
  ::close(waiting[0]);
  ::close(releasing[1]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  util::FdWriter to_child(waiting[1]);
  auto lock = LockStore(StoreFile(), LockUse::kWrite, to_child, {std::chrono::milliseconds(0)});
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  char r = 0;
  EXPECT_EQ(::read(releasing[0], &r, 1), 1) << "got the lock while the child still held it";
  EXPECT_EQ(r, 'R');

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(held[0]);
  ::close(waiting[1]);
  ::close(releasing[0]);
}

// A holder that never lets go: the waiter says once what it waits for, then
// gives up with an error naming the lock file.
TEST_F(StoreLockTest, WaitSpeaksUpAndGivesUp) {
  ASSERT_EQ(::mkdir(Path("etc").c_str(), 0755), 0);
  const std::string store = Path("etc/s.json");
  auto first = Lock(store);
  ASSERT_TRUE(first.has_value());
  // Another open file description: flock is per open file, so this is a
  // second holder even inside one process.
  auto second = Lock(store, {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().text().starts_with("等待锁文件 " + store + ".lock 超时："))
      << second.error().text();
  EXPECT_EQ(notices_.text(), "正在等待另一个 portvane 命令结束（锁文件 " + store + ".lock）……\n");
}

}  // namespace
}  // namespace portvane::config

// The store lock: created on demand, and exclusive between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "config/store.h"
#include "config_fixture.h"

namespace portvane::config {
namespace {

using testing::modeOf;
using testing::writeFile;

class StoreLockTest : public testing::TempRootTest {};

TEST_F(StoreLockTest, CreatesTheLockFileBesideTheStore) {
  {
    auto lock = LockStore();
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    EXPECT_EQ(modeOf(StoreFile() + ".lock"), 0600);
  }
  // Released on destruction: taking it again does not wait.
  auto again = LockStore();
  ASSERT_TRUE(again.has_value());
  StoreLock moved = std::move(*again);  // the moved-from value must not release it twice

  ::setenv("PORTVANE_STORE_PATH", Path("elsewhere/s.json").c_str(), 1);
  auto other = LockStore();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(modeOf(Path("elsewhere/s.json.lock")), 0600);
}

TEST_F(StoreLockTest, Failures) {
  writeFile(Path("file"), "x");
  ::setenv("PORTVANE_STORE_PATH", Path("file/s.json").c_str(), 1);
  auto lock = LockStore();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().text(), "mkdir " + Path("file") + ": Not a directory");

  ::setenv("PORTVANE_STORE_PATH", Path("dir").c_str(), 1);
  ASSERT_EQ(::mkdir(Path("dir.lock").c_str(), 0755), 0);
  auto on_dir = LockStore();
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().text(), "open " + Path("dir.lock") + ": Is a directory");
}

// True when the kernel lists a process waiting for an flock on `inode`.
bool someoneWaitsFor(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string suffix = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A child holds the lock; the parent's LockStore must wait until the child
// lets go. The child releases only once the kernel shows the parent waiting,
// and says so through a pipe just before, so the parent can tell that it got
// the lock after the release and not before.
TEST_F(StoreLockTest, SecondHolderWaitsForTheFirst) {
  int held[2];
  int releasing[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe2(releasing, O_NONBLOCK), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = LockStore();
    if (!lock) ::_exit(2);
    struct stat st {};
    if (::stat((StorePath() + ".lock").c_str(), &st) != 0) ::_exit(3);
    if (::write(held[1], "L", 1) != 1) ::_exit(4);
    while (!someoneWaitsFor(st.st_ino)) ::sched_yield();
    if (::write(releasing[1], "R", 1) != 1) ::_exit(5);
    ::_exit(0);  // closing the descriptor releases the lock
  }
  ::close(held[1]);
  ::close(releasing[1]);
  char c = 0;
  ASSERT_EQ(::read(held[0], &c, 1), 1);

  auto lock = LockStore();
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  char r = 0;
  EXPECT_EQ(::read(releasing[0], &r, 1), 1) << "got the lock while the child still held it";
  EXPECT_EQ(r, 'R');
  // A child still waiting for a waiter that never came would hang the test.
  if (r != 'R') ::kill(child, SIGKILL);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(held[0]);
  ::close(releasing[0]);
}

}  // namespace
}  // namespace portvane::config

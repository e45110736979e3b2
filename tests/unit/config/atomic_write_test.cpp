// Atomic replacement of a file through a temporary file beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config/store_internal.h"
#include "config_fixture.h"
#include "support/masked_numbers.h"

namespace portvane::config {
namespace {

using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::ScopedUmask;
using testing::writeFile;

// Each test runs in a fresh temporary directory, root_, and Path(rel) names rel beneath it.
class AtomicWriteTest : public testing::TempRootTest {};

// Under umask 077 each file still gets exactly the requested mode, so the mode passed in is
// applied regardless of the umask.
TEST_F(AtomicWriteTest, WritesExactBytesAndMode) {
  ScopedUmask mask(077);
  struct Case {
    const char* rel;
    std::string bytes;
    mode_t perm;
  };
  // The second case holds a NUL byte and is built with an explicit length of 3 so it is not cut
  // there. The third writes an empty file.
  const Case kCases[] = {
      {"new/deep/a.conf", "hello\n", 0644},
      {"new/deep/b.bin", std::string("\0\xff\n", 3), 0755},
      {"new/deep/empty", "", 0600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto written = writeFileAtomic(Path(c.rel), c.bytes, c.perm);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(readFile(Path(c.rel)), c.bytes);
    EXPECT_EQ(modeOf(Path(c.rel)), static_cast<int>(c.perm));
  }
  // Created directories are 0755 less the umask; no temporary file is left.
  EXPECT_EQ(modeOf(Path("new/deep")), 0700);
  EXPECT_EQ(listDir(Path("new/deep")), (std::set<std::string>{"a.conf", "b.bin", "empty"}));
}

TEST_F(AtomicWriteTest, ReplacesAnExistingFileAndItsMode) {
  // The old content is longer than the new, so any old bytes left behind would show in readFile.
  writeFile(Path("f"), "old content that is longer", 0600);
  struct stat before {};
  ASSERT_EQ(::stat(Path("f").c_str(), &before), 0);
  ASSERT_TRUE(writeFileAtomic(Path("f"), "new", 0644).has_value());
  EXPECT_EQ(readFile(Path("f")), "new");
  EXPECT_EQ(modeOf(Path("f")), 0644);
  struct stat after {};
  ASSERT_EQ(::stat(Path("f").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, renamed into place
  EXPECT_EQ(listDir(root_), std::set<std::string>{"f"});
}

// The working directory is restored before any ASSERT on the results, so a failed write cannot
// leave later tests running inside root_.
TEST_F(AtomicWriteTest, RelativeTargetUsesTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto plain = writeFileAtomic("plain.txt", "p", 0644);
  auto nested = writeFileAtomic("sub/n.txt", "n", 0644);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  EXPECT_EQ(readFile(Path("plain.txt")), "p");
  EXPECT_EQ(readFile(Path("sub/n.txt")), "n");
  EXPECT_EQ(listDir(root_), (std::set<std::string>{"plain.txt", "sub"}));
}

// The rename fails when the target is a directory; the temporary file is
// removed and the directory is untouched.
TEST_F(AtomicWriteTest, FailedRenameLeavesNoTemporaryFile) {
  ASSERT_EQ(::mkdir(Path("target").c_str(), 0755), 0);
  writeFile(Path("target/inside"), "x");
  auto written = writeFileAtomic(Path("target"), "data", 0644);
  ASSERT_FALSE(written.has_value());
  // The temporary name ends in a random number. MaskRandomNumbers replaces it after .tmp. so the
  // whole message can be compared exactly.
  EXPECT_EQ(portvane::testing::MaskRandomNumbers(written.error().text(), ".tmp."),
            "rename " + root_ + "/target.tmp.# " + root_ + "/target: Is a directory");
  EXPECT_EQ(listDir(root_), std::set<std::string>{"target"});
  EXPECT_EQ(listDir(Path("target")), std::set<std::string>{"inside"});
}

// A path component that is a regular file stops directory creation at that component with ENOTDIR,
// and the file is left unchanged.
TEST_F(AtomicWriteTest, DirectoryCannotBeCreated) {
  writeFile(Path("file"), "x");
  auto written = writeFileAtomic(Path("file/sub/t"), "data", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "mkdir " + Path("file") + ": Not a directory");
  EXPECT_EQ(readFile(Path("file")), "x");
}

// Repeating the call, or adding a trailing slash, succeeds because the directories already exist.
// An existing non-directory at the path is an error.
TEST_F(AtomicWriteTest, MkdirAllAcceptsExistingDirectoriesOnly) {
  ASSERT_TRUE(mkdirAll(Path("a/b/c"), 0755).has_value());
  ASSERT_TRUE(mkdirAll(Path("a/b/c"), 0755).has_value());
  ASSERT_TRUE(mkdirAll(Path("a/b/c/"), 0755).has_value());
  writeFile(Path("a/f"), "x");
  auto failed = mkdirAll(Path("a/f"), 0755);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "mkdir " + Path("a/f") + ": Not a directory");
}

}  // namespace
}  // namespace portvane::config

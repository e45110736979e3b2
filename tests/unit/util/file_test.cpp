// The file primitives: atomic replacement through a temporary file beside
// the target, publication that never replaces, mkdir -p, and reading only
// regular files.
#include "util/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/masked_numbers.h"
#include "support/temp_dir.h"

namespace portvane::util {
namespace {

using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::ScopedUmask;
using testing::writeFile;

using AtomicWriteTest = testing::TempDirTest;

// Under umask 077 the requested modes still come out exactly, 0644 and 0755 included, while
// created directories get 0755 less the umask, 0700.
TEST_F(AtomicWriteTest, WritesExactBytesAndMode) {
  ScopedUmask mask(077);
  struct Case {
    const char* rel;
    std::string bytes;
    mode_t perm;
  };
  // The binary case holds a NUL byte, so its string is built with an explicit length of 3; the
  // empty case checks a zero-byte write.
  const Case kCases[] = {
      {"new/deep/a.conf", "hello\n", 0644},
      {"new/deep/b.bin", std::string("\0\xff\n", 3), 0755},
      {"new/deep/empty", "", 0600},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rel);
    auto written = WriteFileAtomic(Path(c.rel), c.bytes, c.perm);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(readFile(Path(c.rel)), c.bytes);
    EXPECT_EQ(modeOf(Path(c.rel)), static_cast<int>(c.perm));
  }
  // Created directories are 0755 less the umask; no temporary file is left.
  EXPECT_EQ(modeOf(Path("new/deep")), 0700);
  // Only the three targets remain, so each temporary file was renamed away.
  EXPECT_EQ(listDir(Path("new/deep")), (std::set<std::string>{"a.conf", "b.bin", "empty"}));
}

TEST_F(AtomicWriteTest, ReplacesAnExistingFileAndItsMode) {
  writeFile(Path("f"), "old content that is longer", 0600);
  struct stat before {};
  ASSERT_EQ(::stat(Path("f").c_str(), &before), 0);
  ASSERT_TRUE(WriteFileAtomic(Path("f"), "new", 0644).has_value());
  EXPECT_EQ(readFile(Path("f")), "new");
  EXPECT_EQ(modeOf(Path("f")), 0644);
  struct stat after {};
  ASSERT_EQ(::stat(Path("f").c_str(), &after), 0);
  // A different inode shows the old file was replaced by rename rather than rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file, renamed into place
  EXPECT_EQ(listDir(root_), std::set<std::string>{"f"});
}

// Relative targets, nested ones included, resolve against the working directory; chdir is undone
// before any ASSERT can end the test, so a failure cannot leave the process inside root_.
TEST_F(AtomicWriteTest, RelativeTargetUsesTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto plain = WriteFileAtomic("plain.txt", "p", 0644);
  auto nested = WriteFileAtomic("sub/n.txt", "n", 0644);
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
  auto written = WriteFileAtomic(Path("target"), "data", 0644);
  ASSERT_FALSE(written.has_value());
  // The temporary name is the target plus ".tmp." and a random number, masked to "#" for
  // comparison; the error names both paths of the rename.
  EXPECT_EQ(testing::MaskRandomNumbers(written.error().text(), ".tmp."),
            "rename " + root_ + "/target.tmp.# " + root_ + "/target: Is a directory");
  EXPECT_EQ(listDir(root_), std::set<std::string>{"target"});
  EXPECT_EQ(listDir(Path("target")), std::set<std::string>{"inside"});
}

TEST_F(AtomicWriteTest, DirectoryCannotBeCreated) {
  writeFile(Path("file"), "x");
  auto written = WriteFileAtomic(Path("file/sub/t"), "data", 0644);
  ASSERT_FALSE(written.has_value());
  // Directory creation stops at the first component that is a regular file and reports it, leaving
  // that file's content intact.
  EXPECT_EQ(written.error().text(), "mkdir " + Path("file") + ": Not a directory");
  EXPECT_EQ(readFile(Path("file")), "x");
}

TEST_F(AtomicWriteTest, LinkAtTheTargetIsReplacedNotFollowed) {
  writeFile(Path("victim"), "keep");
  ASSERT_EQ(::symlink(Path("victim").c_str(), Path("unit").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(Path("unit"), "new", 0644, /*make_parent=*/false));
  EXPECT_EQ(readFile(Path("victim")), "keep");
  struct stat st {};
  ASSERT_EQ(::lstat(Path("unit").c_str(), &st), 0);
  // The link itself is replaced by a regular file, so the file it pointed at keeps "keep".
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(Path("unit")), "new");
  // Without make_parent a missing directory is a failure, not created.
  auto missing = WriteFileAtomic(Path("none/unit"), "x", 0644, /*make_parent=*/false);
  ASSERT_FALSE(missing);
  // The failure comes from opening the temporary file, whose name starts with the target plus
  // ".tmp.".
  EXPECT_TRUE(missing.error().text().starts_with("open " + Path("none/unit.tmp.")))
      << missing.error().text();
  EXPECT_FALSE(std::filesystem::exists(Path("none")));
}

TEST_F(AtomicWriteTest, WriteIfAbsentNeverReplaces) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "target taken" : "target free");
    const std::string target = Path(taken ? "taken" : "free");
    if (taken) writeFile(target, "earlier writer", 0600);
    auto published = WriteFileIfAbsent(target, "default", 0644);
    ASSERT_TRUE(published) << published.error().text();
    // The returned bool is true only when this call created the file; a taken target keeps its
    // content and its 0600 mode.
    EXPECT_EQ(*published, !taken);
    EXPECT_EQ(readFile(target), taken ? "earlier writer" : "default");
    EXPECT_EQ(modeOf(target), taken ? 0600 : 0644);
  }
  // The temporary file of the refused publication is gone as well.
  EXPECT_EQ(listDir(root_), (std::set<std::string>{"free", "taken"}));
}

TEST_F(AtomicWriteTest, ReadRegularFileRefusesWhatIsNoFile) {
  writeFile(Path("regular"), "content");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  auto regular = ReadRegularFile(Path("regular"));
  ASSERT_TRUE(regular);
  EXPECT_EQ(*regular, "content");
  struct Case {
    std::string path;
    std::string error;
  };
  // A FIFO would wait for a writer and a device would never end: both fail
  // at once.
  const Case kCases[] = {
      {Path("fifo"), "read " + Path("fifo") + ": 不是普通文件"},
      {"/dev/null", "read /dev/null: 不是普通文件"},
      {Path("dir"), "read " + Path("dir") + ": Is a directory"},
      {Path("missing"), "open " + Path("missing") + ": No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = ReadRegularFile(c.path);
    ASSERT_FALSE(got);
    // A directory fails with "Is a directory" at read instead of the not-regular message, and a
    // missing path fails already at open.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

// MakeDirs succeeds again on an existing tree and with a trailing slash, but a regular file at the
// path is an error.
TEST_F(AtomicWriteTest, MkdirAllAcceptsExistingDirectoriesOnly) {
  ASSERT_TRUE(MakeDirs(Path("a/b/c"), 0755).has_value());
  ASSERT_TRUE(MakeDirs(Path("a/b/c"), 0755).has_value());
  ASSERT_TRUE(MakeDirs(Path("a/b/c/"), 0755).has_value());
  writeFile(Path("a/f"), "x");
  auto failed = MakeDirs(Path("a/f"), 0755);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "mkdir " + Path("a/f") + ": Not a directory");
}

}  // namespace
}  // namespace portvane::util

// Tests of the process runner: error details, trimming, PATH look-up, the
// child's standard input and descriptors, large output on both streams, the
// time limit, and the root check.
#include "util/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "util/root.h"

namespace portvane::util {
namespace {

// One run as the callers see it: both streams and the error value they
// build from a run that was not ok.
struct CommandResult {
  std::string out;
  std::string err;
  std::optional<Error> error;
};

CommandResult RunCommand(std::string_view name, const std::vector<std::string>& args) {
  ProcessRunner runner;
  RunResult run = runner.Run(name, args);
  CommandResult result{run.out, run.err, std::nullopt};
  if (!run.ok()) result.error = CommandError(name, args, run);
  return result;
}

bool CommandExists(std::string_view name) { return ProcessRunner().Exists(name); }

// A temporary directory that is also the working directory, with PATH saved
// and restored, and helpers to lay down small /bin/sh programs.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portvane-exec-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env_.Unset("PATH");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    saved_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }

  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }

  // <dir>/<rel>, with its parent directories created.
  std::string Script(const std::string& rel, const std::string& body, int mode = 0755) {
    std::string path = dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }

  void SetPath(const std::string& value) { env_.Set("PATH", value); }

  std::string dir_;
  testing::ScopedEnv env_;

 private:
  std::string saved_cwd_;
};

std::optional<std::string> ErrorText(const CommandResult& r) {
  if (!r.error) return std::nullopt;
  return r.error->text();
}

TEST_F(ExecTest, DetailAndTrimmedStreams) {
  struct Case {
    const char* label;
    const char* body;
    std::vector<std::string> args;
    const char* out;
    const char* err;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"stderr is the detail",
       "echo out-word; echo err-word >&2; exit 1",
       {"a", "b"},
       "out-word",
       "err-word",
       "prog a b 失败：err-word"},
      {"stdout when stderr is empty",
       "echo inactive; exit 3",
       {"is-active", "realm"},
       "inactive",
       "",
       "prog is-active realm 失败：inactive"},
      {"stdout when stderr is blank",
       "echo '   ' >&2; echo ' answer '; exit 1",
       {"x"},
       "answer",
       "",
       "prog x 失败：answer"},
      {"exit status, two spaces without args", "exit 2", {}, "", "", "prog  失败：exit status 2"},
      {"killed by a signal", "kill -9 $$", {}, "", "", "prog  失败：signal: killed"},
      {"terminated by a signal", "kill -TERM $$", {"t"}, "", "", "prog t 失败：signal: terminated"},
      {"success with stderr", "echo '  warn  ' >&2", {}, "", "warn", std::nullopt},
      {"outer blanks go, inner blank line stays",
       "printf '  \\n line1\\n\\n line2 \\n\\n'",
       {},
       "line1\n\n line2",
       "",
       std::nullopt},
      {"Unicode spaces trimmed",
       "printf '\\342\\200\\203x y\\343\\200\\200\\n'",
       {},
       "x y",
       "",
       std::nullopt},
      {"arguments joined verbatim",
       "exit 1",
       {"a b", "", "c"},
       "",
       "",
       "prog a b  c 失败：exit status 1"},
  };
  SetPath(dir_ + "/bin");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Script("bin/prog", c.body);
    CommandResult r = RunCommand("prog", c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

TEST_F(ExecTest, PathLookUp) {
  // Each case lays out programs, sets PATH and runs "prog"; a program that
  // runs prints where it lives.
  Script("abs/prog", "echo abs");
  Script("here/prog", "echo here; : > ran-relative");
  Script("prog", "echo cwd; : > ran-relative");
  std::filesystem::create_directories(dir_ + "/dironly/prog");
  Script("noexec/prog", "echo noexec", 0644);
  std::filesystem::create_directories(dir_ + "/empty");

  const std::string abs = dir_ + "/abs";
  const std::string kRelative =
      "prog  失败：exec: \"prog\": cannot run executable found relative to current directory";
  const std::string kMissing = "prog  失败：exec: \"prog\": executable file not found in $PATH";
  struct Case {
    const char* label;
    std::optional<std::string> path;  // nullopt: PATH unset
    const char* out;
    std::optional<std::string> error;
  };
  const Case kCases[] = {
      {"absolute element", abs, "abs", std::nullopt},
      {"first hit wins", abs + ":" + dir_ + "/here", "abs", std::nullopt},
      {"directory of the same name skipped", dir_ + "/dironly:" + abs, "abs", std::nullopt},
      {"non-executable file skipped", dir_ + "/noexec:" + abs, "abs", std::nullopt},
      {"relative element", "here:" + abs, "", kRelative},
      {"empty element first", ":" + abs, "", kRelative},
      {"empty element in the middle", dir_ + "/empty::" + abs, "", kRelative},
      {"empty element at the end", dir_ + "/empty:", "", kRelative},
      {"absolute element before the empty one", abs + ":", "abs", std::nullopt},
      {"not on PATH", dir_ + "/empty", "", kMissing},
      {"empty PATH", "", "", kMissing},
      {"unset PATH", std::nullopt, "", kMissing},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    if (c.path) {
      SetPath(*c.path);
    } else {
      env_.Unset("PATH");
    }
    CommandResult r = RunCommand("prog", {});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(CommandExists("prog"), !c.error.has_value());
    // A refused relative hit must not have been started.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/ran-relative"));
  }
}

TEST_F(ExecTest, NameWithSlashIsAPath) {
  Script("bin/prog", "echo direct");
  Script("bin/plain", "echo never", 0644);
  SetPath("");

  CommandResult direct = RunCommand(dir_ + "/bin/prog", {});
  EXPECT_EQ(direct.out, "direct");
  EXPECT_FALSE(direct.error);
  EXPECT_TRUE(CommandExists(dir_ + "/bin/prog"));

  CommandResult relative = RunCommand("./bin/prog", {});
  EXPECT_EQ(relative.out, "direct");
  EXPECT_FALSE(relative.error);

  struct Case {
    std::string name;
    std::string reason;
  };
  const Case kCases[] = {
      {dir_ + "/bin/plain", "Permission denied"},
      {dir_ + "/bin/missing", "No such file or directory"},
      {dir_ + "/bin", "Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandResult r = RunCommand(c.name, {"x"});
    EXPECT_EQ(ErrorText(r), c.name + " x 失败：" + c.name + ": " + c.reason);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(CommandExists(c.name));
  }
}

TEST_F(ExecTest, ArgumentZeroIsTheNameAsPassed) {
  // With -c and no further words, the shell's $0 is its own argument zero.
  std::filesystem::create_directories(dir_ + "/bin");
  std::filesystem::create_symlink("/bin/sh", dir_ + "/bin/myshell");
  SetPath(dir_ + "/bin");
  EXPECT_EQ(RunCommand("myshell", {"-c", "echo \"$0\""}).out, "myshell");
  EXPECT_EQ(RunCommand("./bin/myshell", {"-c", "echo \"$0\""}).out, "./bin/myshell");
}

TEST_F(ExecTest, StandardInputIsTheNullDevice) {
  // cat would block on an inherited terminal or pipe; /dev/null ends at once.
  Script("bin/prog", "cat; readlink /proc/$$/fd/0");
  SetPath(dir_ + "/bin:/usr/bin:/bin");
  CommandResult r = RunCommand("prog", {});
  EXPECT_EQ(r.out, "/dev/null");
  EXPECT_FALSE(r.error);
}

TEST_F(ExecTest, NoStrayDescriptorReachesTheChild) {
  // A descriptor opened elsewhere without close-on-exec.
  int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  int stray = fcntl(opened, F_DUPFD, 300);
  close(opened);
  ASSERT_GE(stray, 0);
  Script("bin/prog", "if [ -e /proc/$$/fd/" + std::to_string(stray) +
                         " ]; then echo leaked; else echo clean; fi");
  SetPath(dir_ + "/bin");
  CommandResult r = RunCommand("prog", {});
  close(stray);
  EXPECT_EQ(r.out, "clean");
}

TEST_F(ExecTest, LargeOutputOnBothStreamsAtOnce) {
  // Each stream alone is far beyond a pipe's capacity, and both are written
  // concurrently: a runner that reads one stream to its end first stalls.
  constexpr size_t kSize = 8000000;
  Script("bin/prog",
         "head -c 8000000 /dev/zero | tr '\\0' a &\n"
         "head -c 8000000 /dev/zero | tr '\\0' b >&2\n"
         "wait");
  SetPath(dir_ + "/bin:/usr/bin:/bin");
  CommandResult r = RunCommand(dir_ + "/bin/prog", {});
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.out.size(), kSize);
  ASSERT_EQ(r.err.size(), kSize);
  EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('b'), std::string::npos);
}

TEST_F(ExecTest, TimeLimitStopsTheProgram) {
  // The grandchild keeps the output pipe open: the limit must not wait for
  // it either. Both would outlive any test run, so a runner that waited for
  // them would hang this test rather than pass it.
  Script("bin/prog", "echo started\nsleep 100000 &\necho $! > grandchild.pid\nexec sleep 100000");
  ProcessRunner runner;
  RunResult run = runner.Run(dir_ + "/bin/prog", {}, std::chrono::milliseconds(200));
  std::ifstream pid_file(dir_ + "/grandchild.pid");
  pid_t grandchild = 0;
  if (pid_file >> grandchild && grandchild > 0) kill(grandchild, SIGKILL);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.ok());
  EXPECT_EQ(run.out, "started");
  EXPECT_EQ(CommandError("prog", {"-x"}, run).text(), "prog -x 失败：started");

  RunResult quick = runner.Run(Script("bin/quick", "exit 0"), {}, std::chrono::seconds(20));
  EXPECT_TRUE(quick.ok());
  EXPECT_FALSE(quick.timed_out);
}

TEST(RequireRootTest, OnlyEffectiveIdZeroPasses) {
  EXPECT_TRUE(RequireRoot(0));
  for (uid_t uid : {1u, 65534u}) {
    Result<> r = RequireRoot(uid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请使用 root 用户运行");
  }
}

}  // namespace
}  // namespace portvane::util

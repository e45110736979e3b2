// The configuration directory misbehaving underneath the tool: full, mounted
// read-only, the store replaced by a directory or by a symbolic link. Every
// change fails with the system's own error or keeps what was there; nothing
// already stored is lost and no temporary file stays behind.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/rules_fixture.h"
#include "support/fault_injection.h"

namespace portvane::testing {
namespace {

const std::vector<TestRule> kRules = {MakeRule(8080, "192.0.2.10", 80),
                                      MakeRule(8081, "192.0.2.11", 81, false),
                                      MakeRule(8082, "example.org", 443)};

// The writing commands, each valid on kRules (answers for edit's prompts).
struct Change {
  std::vector<std::string> args;
  std::string stdin_text;
};
const Change kChanges[] = {
    {{"add", "9090", "198.51.100.1", "90"}, ""},
    {{"del", "8080"}, ""},
    {{"edit", "8082"}, "8083\n\n\n"},
    {{"enable", "8081"}, ""},
    {{"disable", "8080"}, ""},
    {{"restart"}, ""},
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

class FaultFilesystemTest : public RulesE2E {
 protected:
  void TearDown() override {
    // The mounts go before the fixture removes the root beneath them.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) Unmount(*it);
    RulesE2E::TearDown();
  }

  void Mounted(const std::string& dir) { mounts_.push_back(dir); }

  // Runs every change and expects each to fail with one error line that
  // ends in `cause`, leaving the store and realm's configuration as they
  // were, the service alone and no new file in the directory.
  void ExpectEveryChangeFails(const std::string& cause) {
    const std::string store = StoreText();
    const std::string render = RenderText();
    const auto names = DirNames(Path("etc/realm"));
    for (const auto& change : kChanges) {
      SCOPED_TRACE(joined(change.args));
      RunOptions options;
      options.stdin_text = change.stdin_text;
      RunResult r = Run(change.args, options);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with("错误：")) << r.err;
      EXPECT_TRUE(r.err.ends_with(": " + cause + "\n")) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      EXPECT_EQ(StoreText(), store);
      EXPECT_EQ(RenderText(), render);
      EXPECT_EQ(DirNames(Path("etc/realm")), names);
      EXPECT_EQ(Calls("systemctl"), "");
    }
  }

  void SeedBoth() {
    Seed(kRules);
    WriteFile("etc/realm/config.toml", RenderFor(kRules));
  }

 private:
  std::vector<std::string> mounts_;
};

TEST_F(FaultFilesystemTest, FullFileSystemFailsEveryChangeAndKeepsBothFiles) {
  ASSERT_NO_FATAL_FAILURE(EnterPrivateMountNamespace());
  ASSERT_NO_FATAL_FAILURE(MountTmpfs(Path("etc/realm"), 64 * 1024));
  Mounted(Path("etc/realm"));
  SeedBoth();
  // The lock file exists from an earlier run, as on any host in use.
  WriteFile("etc/realm/portvane.json.lock", "", 0600);
  ASSERT_GT(FillFileSystem(Path("etc/realm/filler")), 0u);

  ExpectEveryChangeFails("No space left on device");
  // The failure is the temporary file's write, reported with its path.
  RunResult r = Run({"disable", "8080"});
  EXPECT_TRUE(r.err.starts_with("错误：write " + Path("etc/realm/portvane.json.tmp."))) << r.err;
  r = Run({"restart"});
  EXPECT_TRUE(r.err.starts_with("错误：write " + Path("etc/realm/config.toml.tmp."))) << r.err;

  // Reading needs no space, and once there is room again changes work.
  r = Run({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(::unlink(Path("etc/realm/filler").c_str()), 0);
  r = Run({"disable", "8080"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<TestRule> after = kRules;
  after[0].enabled = false;
  EXPECT_EQ(StoreText(), StoreFor(after));
  EXPECT_EQ(RenderText(), RenderFor(after));
}

TEST_F(FaultFilesystemTest, ReadOnlyDirectoryFailsEveryChangeAndStillLists) {
  SeedBoth();
  WriteFile("etc/realm/portvane.json.lock", "", 0600);
  ASSERT_NO_FATAL_FAILURE(EnterPrivateMountNamespace());
  ASSERT_NO_FATAL_FAILURE(BindReadOnly(Path("etc/realm")));
  Mounted(Path("etc/realm"));

  // The existing lock file can still be locked; the store's temporary file
  // is the first thing a change cannot create.
  ExpectEveryChangeFails("Read-only file system");
  RunResult r = Run({"enable", "8081"});
  EXPECT_TRUE(r.err.starts_with("错误：open " + Path("etc/realm/portvane.json.tmp."))) << r.err;

  r = Run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("8082  0.0.0.0:8082"), std::string::npos) << r.out;
}

// restart and a re-run of install only read the store: a store directory
// mounted read-only, where not even the lock file can be made, does not stop
// them from rendering realm's configuration elsewhere and restarting it.
TEST_F(FaultFilesystemTest, ReadOnlyStoreStillRestartsAndReinstalls) {
  Seed(kRules);
  SetEnv("PORTVANE_RENDER_PATH", Path("run/config.toml"));
  WriteFile("bin/realm", "#!/bin/sh\necho realm\n", 0755);
  ASSERT_NO_FATAL_FAILURE(EnterPrivateMountNamespace());
  ASSERT_NO_FATAL_FAILURE(BindReadOnly(Path("etc/realm")));
  Mounted(Path("etc/realm"));

  RunResult r = Run({"restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "realm 配置已重新生成，服务已重启。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile("run/config.toml"), RenderFor(kRules));
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");

  RunOptions with_systemd;
  with_systemd.with_systemd = true;
  r = Run({"install"}, with_systemd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DirNames(Path("etc/realm")), std::set<std::string>{"portvane.json"});

  // A change still needs the lock, and says why it cannot have it.
  r = Run({"disable", "8080"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "错误：open " + Path("etc/realm/portvane.json.lock") + ": Read-only file system\n");
  EXPECT_EQ(StoreText(), StoreFor(kRules));
}

TEST_F(FaultFilesystemTest, StoreThatIsADirectoryIsReportedAndKept) {
  WriteFile("etc/realm/portvane.json/keep.txt", "operator's file\n");
  WriteFile("etc/realm/config.toml", RenderFor(kRules));
  const std::string store = Path("etc/realm/portvane.json");

  for (const auto& change : kChanges) {
    SCOPED_TRACE(joined(change.args));
    RunOptions options;
    options.stdin_text = change.stdin_text;
    RunResult r = Run(change.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：读取 " + store + " 失败：read " + store + ": Is a directory\n");
    EXPECT_EQ(ReadFile("etc/realm/portvane.json/keep.txt"), "operator's file\n");
    EXPECT_EQ(RenderText(), RenderFor(kRules));
    EXPECT_EQ(Calls("systemctl"), "");
  }
  RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误：读取 " + store + " 失败：read " + store + ": Is a directory\n");
  EXPECT_EQ(DirNames(Path("etc/realm")),
            (std::set<std::string>{"config.toml", "portvane.json", "portvane.json.lock"}));
}

// A store kept elsewhere and linked into place. A change is saved by renaming
// a new file over the store's path, so the link itself is replaced by a
// regular file holding the new store; the file it pointed to keeps the old
// store word for word, so nothing is lost, but the two no longer meet.
TEST_F(FaultFilesystemTest, StoreThatIsASymbolicLinkIsReplacedAndItsTargetKept) {
  WriteFile("elsewhere/rules.json", StoreFor(kRules));
  WriteFile("etc/realm/config.toml", RenderFor(kRules));
  ASSERT_EQ(::symlink("../../elsewhere/rules.json", Path("etc/realm/portvane.json").c_str()), 0);

  // Reading follows the link.
  RunResult r = Run({"list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"remote_host\": \"example.org\""), std::string::npos) << r.out;

  r = Run({"disable", "8082"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<TestRule> after = kRules;
  after[2].enabled = false;
  struct stat st {};
  ASSERT_EQ(::lstat(Path("etc/realm/portvane.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was written through instead of replaced";
  EXPECT_EQ(StoreText(), StoreFor(after));
  EXPECT_EQ(ReadFile("elsewhere/rules.json"), StoreFor(kRules));
  EXPECT_EQ(RenderText(), RenderFor(after));
}

}  // namespace
}  // namespace portvane::testing

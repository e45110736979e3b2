// update, against a local HTTPS release area.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fixture.h"

namespace portvane::testing {
namespace {

using UpdateTest = ReleaseE2E;

// Checks the update command against the local HTTPS release area that ReleaseE2E serves. The
// target word is judged first, then root, then come the download of this build's first asset, the
// binary replacement and the restart. self is refused as unconfigured, and all updates realm and
// then reports self as skipped. The start line is printed before any download, so when a later
// step fails it is the only standard output.
const std::string kStartLine = "开始更新 realm 到 v2.9.4...\n";

// Run as nobody with a realm served: bad or differently cased words fail with usage and self fails
// with its own message, both before the root check, while valid realm targets fail on root. None
// of them reaches the server, the binary or systemctl.
TEST_F(UpdateTest, TargetWordIsJudgedBeforeTheRootCheck) {
  const std::string usage = "用法：portvane update [realm|self|all]";
  const std::string self = "portvane self update 尚未配置发布地址";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case kCases[] = {
      {{"update", "self"}, self},        {{"update", "self", "realm"}, self},
      {{"update", "REALM"}, usage},      {{"update", "Realm"}, usage},
      {{"update", ""}, usage},           {{"update", "bogus", "realm"}, usage},
      {{"update", "--help"}, usage},     {{"update"}, kRootError},
      {{"update", "realm"}, kRootError}, {{"update", "all"}, kRootError},
  };
  ServeRealm();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    RunOptions o;
    o.as_nobody = true;
    const auto r = Run(c.args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：" + c.error + "\n");
  }
  EXPECT_TRUE(server().RequestedPaths().empty());
  EXPECT_FALSE(Exists("bin/realm"));
  EXPECT_EQ(Calls("systemctl"), "");
}

// As root, self still fails with the same message and makes no request.
TEST_F(UpdateTest, SelfNeedsNoRootAsRootEither) {
  const auto r = Run({"update", "self"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：portvane self update 尚未配置发布地址\n");
  EXPECT_TRUE(server().RequestedPaths().empty());
}

TEST_F(UpdateTest, InstallsTheReleaseAndRestarts) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // after the start line
  };
  const Case kCases[] = {
      {{"update"}, "realm 已更新并重启。\n"},
      {{"update", "realm", "ignored"}, "realm 已更新并重启。\n"},
      {{"update", "all"},
       "realm 已更新并重启。\nportvane self update 尚未配置发布地址，已跳过。\n"},
  };
  // realm is already there: update replaces it all the same.
  WriteFile("bin/realm", "#!/bin/sh\necho old\n", 0700);
  // n gives each case a distinct version text, so the installed script shows which download
  // landed.
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.size());
    // Clearing the log lets each case check that exactly one request, for the first asset, was
    // made.
    server().ClearLog();
    const std::string script = ServeRealm("build " + std::to_string(++n));
    const std::string calls_before = Calls("systemctl");
    const auto r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kStartLine + c.tail);
    EXPECT_EQ(ReadFile("bin/realm"), script);
    // The file was created 0700 beforehand; after the update it is 0755.
    EXPECT_EQ(Mode("bin/realm"), 0755);
    EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{AssetPath(Assets().at(0))});
    // Calls accumulates across cases, so only the newly added restart is compared.
    EXPECT_EQ(Calls("systemctl"), calls_before + "restart realm\n");
  }
}

TEST_F(UpdateTest, FailedDownloadPrintsOnlyTheStartLine) {
  // No route: every asset answers 404.
  std::string records;
  // Every candidate asset is tried, and the error joins their results with semicolons; two assets
  // a and b give "a: HTTP 404; b: HTTP 404".
  for (const auto& asset : Assets())
    records += (records.empty() ? "" : "; ") + asset + ": HTTP 404";
  const auto r = Run({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStartLine);
  EXPECT_EQ(r.err, "错误：下载 realm v2.9.4 失败：" + records + "\n");
  EXPECT_EQ(Calls("systemctl"), "");
  EXPECT_FALSE(Exists("bin/realm"));
}

// The binary is replaced before the restart, so a failed restart leaves the new realm in place and
// prints no success line.
TEST_F(UpdateTest, FailedRestartKeepsTheNewRealm) {
  const std::string script = ServeRealm();
  FakeProgram("systemctl", "", "Failed to restart realm.service: Unit realm.service not found.", 5);
  const auto r = Run({"update", "all"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kStartLine);
  EXPECT_EQ(r.err,
            "错误：systemctl restart realm 失败：Failed to restart realm.service: Unit "
            "realm.service not found.\n");
  EXPECT_EQ(ReadFile("bin/realm"), script);
}

}  // namespace
}  // namespace portvane::testing

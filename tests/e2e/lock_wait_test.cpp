// The writers' lock around people and automation: no lock while a person
// answers a prompt, a change made meanwhile is never overwritten, and a
// writer that must wait says so.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

class LockWaitTest : public RulesE2E {};

// While edit (or the menu's edit and add) waits at a prompt, every other
// writer finishes at once and without a notice.
TEST_F(LockWaitTest, PromptsHoldNoLock) {
  struct Case {
    std::vector<std::string> args;
    std::string before;  // typed before the prompt that is held open
    std::string answers;
  };
  const Case kCases[] = {
      {{"edit", "80"}, "", "\n\n8443\n"},
      {{}, "4\n80\n", "\n\n8443\n0\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "menu" : "edit");
    Seed({MakeRule(80, "10.0.0.2", 443)});
    auto held = Start(c.args);
    held->Write(c.before);
    ASSERT_TRUE(held->WaitForOutput("新的本地端口，回车保留 [80]: "));
    for (const std::vector<std::string>& other :
         {std::vector<std::string>{"add", "90", "10.0.0.9", "9"},
          std::vector<std::string>{"restart"}, std::vector<std::string>{"del", "90"}}) {
      RunResult r = Run(other);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    held->Write(c.answers);
    RunResult r = held->Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The others only touched rule 90, so the edit applies.
    EXPECT_EQ(StoreText(), StoreFor({MakeRule(80, "10.0.0.2", 8443)}));
  }
  // The menu's add reads all three values before it takes the lock too.
  Seed({});
  auto menu = Start({});
  ASSERT_TRUE(menu->WaitForOutput("请选择: "));
  menu->Write("2\n81\n");
  ASSERT_TRUE(menu->WaitForOutput("远程地址: "));
  RunResult other = Run({"add", "82", "10.0.0.8", "8"});
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(other.err, "");
  menu->Write("10.0.0.1\n1\n0\n");
  RunResult r = menu->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StoreText(), StoreFor({MakeRule(82, "10.0.0.8", 8), MakeRule(81, "10.0.0.1", 1)}));
}

// Another command changed the rule while edit waited: the answers are not
// applied over it, and the operator is told why.
TEST_F(LockWaitTest, RuleChangedMeanwhileIsNotOverwritten) {
  const std::string kChanged =
      "错误：修改失败：本地端口 80 的规则已被另一个 portvane 命令修改，请重新执行\n";
  const std::vector<std::vector<std::string>> kChanges = {
      {"disable", "80"},
      {"del", "80"},
  };
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change[0]);
    Seed({MakeRule(80, "10.0.0.2", 443), MakeRule(81, "10.0.0.3", 3)});
    auto edit = Start({"edit", "80"});
    ASSERT_TRUE(edit->WaitForOutput("新的本地端口，回车保留 [80]: "));
    RunResult r = Run(change);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string store = StoreText();
    const std::string render = RenderText();
    edit->Write("\n10.0.0.7\n\n");
    r = edit->Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kChanged);
    EXPECT_EQ(StoreText(), store);
    EXPECT_EQ(RenderText(), render);
  }
  // A second rule inserted on the same port ahead of it counts as a change
  // too: the first rule on the port is no longer the one shown.
  Seed({MakeRule(80, "10.0.0.2", 443, false)});
  auto edit = Start({"edit", "80"});
  ASSERT_TRUE(edit->WaitForOutput("新的本地端口，回车保留 [80]: "));
  WriteFile("etc/realm/portvane.json", StoreFor({MakeRule(80, "10.0.0.5", 5, true, "127.0.0.1"),
                                                 MakeRule(80, "10.0.0.2", 443, false)}));
  edit->Write("\n\n\n");
  RunResult r = edit->Wait();
  EXPECT_EQ(r.err, kChanged);
}

// A writer that finds the lock taken waits, says after a second what it is
// waiting for, and goes on once the lock is free.
TEST_F(LockWaitTest, WaitingWriterSaysSo) {
  Seed({});
  const std::string lock_path = Path("etc/realm/portvane.json.lock");
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto add = Start({"add", "80", "10.0.0.2", "443"});
  ASSERT_TRUE(add->WaitForOutput(WaitNotice(), /*error_stream=*/true));
  EXPECT_EQ(StoreText(), StoreFor({}));  // nothing happens while it waits
  ::close(fd);                           // releases the lock
  RunResult r = add->Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, WaitNotice());  // said once
  EXPECT_EQ(StoreText(), StoreFor({MakeRule(80, "10.0.0.2", 443)}));
}

}  // namespace
}  // namespace portvane::testing

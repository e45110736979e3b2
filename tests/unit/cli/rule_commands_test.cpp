// The rule commands run in-process against a temporary directory and a
// recording runner: what they write, what they run, and what they refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/rules.h"
#include "cli_fixture.h"

namespace portvane::cli {
namespace {

using portvane::testing::RecordingRunner;

// A compact store with one enabled TCP/UDP rule on local port 80. RefusalsChangeNothing writes it
// and then requires it back byte for byte.
constexpr char kStore80[] =
    "{\"defaults\":{\"listen_host\":\"0.0.0.0\",\"log_level\":\"warn\"},\"rules\":["
    "{\"id\":\"80\",\"listen_host\":\"0.0.0.0\",\"listen_port\":80,\"remote_host\":\"10.0.0.2\","
    "\"remote_port\":443,\"tcp\":true,\"udp\":true,\"enabled\":true}]}";

// The render expected from kStore80: the fixed log and network sections, then one endpoint block
// after a blank line.
constexpr char kRender80[] =
    "[log]\nlevel = \"warn\"\n\n[network]\nno_tcp = false\nuse_udp = true\n\n"
    "[[endpoints]]\nlisten = \"0.0.0.0:80\"\nremote = \"10.0.0.2:443\"\n";

// The render when no rule is enabled: only the fixed sections, with no endpoint block and nothing
// after the last line feed.
constexpr char kRenderNone[] =
    "[log]\nlevel = \"warn\"\n\n[network]\nno_tcp = false\nuse_udp = true\n";

// Dispatches one command by its first word against the fixture's temporary paths and recording
// runner, and captures what the command prints in out_.
class RuleCommandTest : public testing::CommandTest {
 protected:
  // Any word other than add, del, enable or disable falls through to cmdEdit, the only command
  // given the input. euid defaults to 0, so the root check passes unless a case passes another id.
  util::Result<> Command(const std::vector<std::string>& words, const std::string& input = "",
                         uid_t euid = 0) {
    // out_ is replaced on every call, so each case sees only its own command's output.
    out_ = util::StringWriter();
    // The command word is dropped from the arguments. words must hold at least one element, since
    // front() and begin() + 1 assume it.
    std::vector<std::string> rest(words.begin() + 1, words.end());
    const util::Context ctx = Ctx(euid);
    const std::string& word = words.front();
    if (word == "add") return cmdAdd(ctx, rest, out_);
    if (word == "del") return cmdDel(ctx, rest, out_);
    if (word == "enable") return cmdSetEnabled(ctx, rest, true, out_);
    if (word == "disable") return cmdSetEnabled(ctx, rest, false, out_);
    util::StringReader in(input);
    return cmdEdit(ctx, rest, in, out_);
  }
  util::StringWriter out_;
};

// The cases share one store and run in order, each starting from what the previous one left. add
// creates rule 80, disable removes its endpoint from the render, and enable restores it. edit
// answers empty, empty and 8443, keeping the local port and the remote host and changing only the
// remote port. del then removes the edited rule.
TEST_F(RuleCommandTest, EachChangeIsSavedRenderedAndRestarted) {
  struct Case {
    std::vector<std::string> words;
    std::string input;
    std::string out;
    std::string render;
  };
  const Case kCases[] = {
      {{"add", "80", "10.0.0.2", "443"},
       "",
       "已添加转发规则：\n0.0.0.0:80 -> 10.0.0.2:443\n协议：TCP/UDP\n状态：enabled\n\n"
       "realm 服务已重启。\n\n"
       "ID  本地监听        远程目标          协议       状态\n"
       "80  0.0.0.0:80  10.0.0.2:443  TCP/UDP  enabled\n",
       kRender80},
      {{"disable", "80"}, "", "已禁用规则：80\nrealm 服务已重启。\n", kRenderNone},
      {{"enable", "80"}, "", "已启用规则：80\nrealm 服务已重启。\n", kRender80},
      {{"edit", "80"},
       "\n\n8443\n",
       "当前规则：\n0.0.0.0:80 -> 10.0.0.2:443\n\n新的本地端口，回车保留 [80]: "
       "新的远程地址，回车保留 [10.0.0.2]: 新的远程端口，回车保留 [443]: "
       "已修改转发规则：0.0.0.0:80 -> 10.0.0.2:8443\nrealm 服务已重启。\n",
       std::string(kRenderNone) +
           "\n[[endpoints]]\nlisten = \"0.0.0.0:80\"\nremote = \"10.0.0.2:8443\"\n"},
      {{"del", "80"},
       "",
       "已删除转发规则：0.0.0.0:80 -> 10.0.0.2:8443\nrealm 服务已重启。\n",
       kRenderNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words[0]);
    // Calls are cleared per case, so want lists only this command's runs.
    runner_.ClearCalls();
    auto done = Command(c.words, c.input);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(out_.text(), c.out);
    EXPECT_EQ(Read("etc/realm/config.toml"), c.render);
    // add asks both listings (nothing found); the others only restart.
    std::vector<std::string> want = {"systemctl restart realm"};
    // The two listings run before the restart, so they are placed at the front of want.
    if (c.words[0] == "add") want.insert(want.begin(), {"ss -lntup", "ss -lnu"});
    EXPECT_EQ(runner_.calls(), want);
  }
  // notices_ stays empty across all five commands.
  EXPECT_EQ(notices_.text(), "");
}

// Each refused command must leave both files exactly as written here and must not run systemctl.
TEST_F(RuleCommandTest, RefusalsChangeNothing) {
  Write("etc/realm/portvane.json", kStore80);
  Write("etc/realm/config.toml", kRender80);
  // Only port 81 is reported as listening. Adding on 81, or editing rule 80 onto 81, therefore
  // meets a busy port, while port 80 clashes only through the store.
  runner_.Answer("ss -lntup",
                 RecordingRunner::Exited(0,
                                         "Netid State Recv-Q Send-Q Local Address:Port Peer\n"
                                         "tcp LISTEN 0 4096 0.0.0.0:81 0.0.0.0:* users:((\"x\",pid="
                                         "9,fd=3))"));
  struct Case {
    std::vector<std::string> words;
    uid_t euid;
    std::string error;
  };
  // The euid 1000 case is refused before the port check is reached, although 81 is busy. The
  // --listen-host case is refused on the address alone.
  const Case kCases[] = {
      {{"add", "81", "h", "1"}, 1000, "请使用 root 用户运行"},
      {{"add", "81", "h", "1"},
       0,
       "添加失败：本地端口 81 已被占用。\n\n占用信息：\ntcp LISTEN 0 4096 0.0.0.0:81 0.0.0.0:* "
       "users:((\"x\",pid=9,fd=3))\n\n可以换一个本地端口，或者使用 --force 强制添加"},
      {{"add", "80", "h", "1"}, 0, "添加失败：本地监听 0.0.0.0:80 已存在 enabled 规则"},
      {{"add", "--listen-host", "0.0.0.0.0", "82", "h", "1"},
       0,
       "本地监听地址 \"0.0.0.0.0\" 不合法"},
      {{"del", "99"}, 0, "未找到本地端口 99 对应的规则"},
      {{"enable", "80", "81"}, 0, "用法：portvane enable <本地端口>"},
      {{"edit", "80"},
       0,
       "修改失败：本地端口 81 已被占用。\n\n占用信息：\ntcp LISTEN 0 4096 "
       "0.0.0.0:81 0.0.0.0:* users:((\"x\",pid=9,fd=3))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    runner_.ClearCalls();
    // Every case gets the same input, but only edit reads it: 81 as the new local port, then two
    // empty answers that keep the rest.
    auto done = Command(c.words, "81\n\n\n", c.euid);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(Read("etc/realm/portvane.json"), kStore80);
    EXPECT_EQ(Read("etc/realm/config.toml"), kRender80);
    // Listing commands may run before a refusal, but no restart may.
    for (const auto& call : runner_.calls()) EXPECT_FALSE(call.starts_with("systemctl")) << call;
  }
}

// The store is written first and kept; the restart's failure is reported
// with systemctl's own words.
TEST_F(RuleCommandTest, FailedRestartIsReportedAfterSaving) {
  // The systemctl call is answered with exit status 5 and this text on stderr. The error quotes
  // that text after the saved-but-not-restarted prefix.
  runner_.Answer("systemctl", RecordingRunner::Exited(5, "", "Unit realm.service not found."));
  auto done = Command({"add", "80", "10.0.0.2", "443"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "realm 配置已保存，但重启服务失败：systemctl restart realm 失败：Unit realm.service "
            "not found.");
  // The render was written before the restart was tried, so it already holds the new endpoint.
  EXPECT_EQ(Read("etc/realm/config.toml"), kRender80);
  // The add confirmation is not printed when the restart fails.
  EXPECT_EQ(out_.text(), "");
  // With systemctl not runnable, the error carries the runner's exec failure text instead of an
  // exit status.
  runner_.Uninstall("systemctl");
  // del works on the store the failed add kept, so rule 80 exists and its endpoint disappears from
  // the render.
  done = Command({"del", "80"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            "realm 配置已保存，但重启服务失败：systemctl restart realm 失败：exec: \"systemctl\": "
            "executable file not found in $PATH");
  EXPECT_EQ(Read("etc/realm/config.toml"), kRenderNone);
}

}  // namespace
}  // namespace portvane::cli

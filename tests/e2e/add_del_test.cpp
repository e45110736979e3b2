// The add and del commands: output, store, realm's configuration and the
// service restart, and every refusal leaving all three untouched.
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

const std::string kAddUsage =
    "用法：portvane add [--force] [--listen-host 0.0.0.0] <本地端口> <远程地址> <远程端口>";

// A socket listing that shows port 80 taken on every address.
const std::string kBusy80 =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
    "tcp   LISTEN 0      4096         0.0.0.0:80        0.0.0.0:*    "
    "users:((\"realm\",pid=4321,fd=7))\n"
    "  tcp   LISTEN 0      4096            [::]:8080          [::]:*  \n";
const std::string kBusy80Line =
    "tcp   LISTEN 0      4096         0.0.0.0:80        0.0.0.0:*    "
    "users:((\"realm\",pid=4321,fd=7))";

class AddTest : public RulesE2E {};

TEST_F(AddTest, AddsAnEnabledRuleAndPrintsTheTable) {
  RunResult r = Run({"add", "80", "10.0.0.2", "443"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "已添加转发规则：\n0.0.0.0:80 -> 10.0.0.2:443\n协议：TCP/UDP\n状态：enabled\n\n"
            "realm 服务已重启。\n\n"
            "ID  本地监听" +
                sp(8) + "远程目标" + sp(10) + "协议" + sp(7) + "状态\n" +
                "80  0.0.0.0:80  10.0.0.2:443  TCP/UDP  enabled\n");
  const std::vector<TestRule> want = {MakeRule(80, "10.0.0.2", 443)};
  EXPECT_EQ(StoreText(), StoreFor(want));
  // Both files this command writes are checked for mode 0644, here and for realm's configuration
  // below. Any change to how the tool creates or replaces them must keep that mode.
  EXPECT_EQ(Mode("etc/realm/portvane.json"), 0644);
  EXPECT_EQ(RenderText(), RenderFor(want));
  EXPECT_EQ(Mode("etc/realm/config.toml"), 0644);
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
  // The probe asked the TCP+UDP listing, then the UDP one.
  EXPECT_EQ(Calls("ss"), "-lntup\n-lnu\n");
}

TEST_F(AddTest, AppendsAfterExistingRules) {
  const std::vector<TestRule> before = {MakeRule(8080, "192.0.2.10", 80),
                                        MakeRule(22, "192.0.2.11", 22, false)};
  Seed(before);
  // Leading plus signs and zeros are accepted in both ports: "+0081" is stored as 81 and "080" as
  // 80. The printed rule and the stored rule show the parsed numbers, not the typed text.
  RunResult r = Run({"add", "+0081", "example.org", "080"});
  EXPECT_EQ(r.status, 0);
  // The table widens to the longest cells. "8080" makes the ID column six wide, and
  // "example.org:80" makes the remote column sixteen. The disabled rule 22 keeps its place and its
  // flag.
  EXPECT_EQ(r.out,
            "已添加转发规则：\n0.0.0.0:81 -> example.org:80\n协议：TCP/UDP\n状态：enabled\n\n"
            "realm 服务已重启。\n\n"
            "ID" +
                sp(4) + "本地监听" + sp(10) + "远程目标" + sp(12) + "协议" + sp(7) + "状态\n" +
                "8080  0.0.0.0:8080  192.0.2.10:80   TCP/UDP  enabled\n" +
                "22    0.0.0.0:22    192.0.2.11:22   TCP/UDP  disabled\n" +
                "81    0.0.0.0:81    example.org:80  TCP/UDP  enabled\n");
  // The expected store starts from the seeded rules, so the existing rules must stay in their
  // order with the new rule only appended.
  std::vector<TestRule> want = before;
  want.push_back(MakeRule(81, "example.org", 80));
  EXPECT_EQ(StoreText(), StoreFor(want));
  EXPECT_EQ(RenderText(), RenderFor(want));
}

TEST_F(AddTest, ListenHostOption) {
  struct Case {
    std::vector<std::string> args;
    std::string rule_line;  // as printed, the listen host exactly as typed
    TestRule stored;
  };
  // The rule line prints the listen host exactly as typed, even when that gives an odd address:
  // "::" yields ":::80" and an empty value yields ":80". A single dash with "=" works like the
  // long form.
  const Case kCases[] = {
      {{"add", "--listen-host", "::", "80", "h", "1"},
       ":::80 -> h:1",
       MakeRule(80, "h", 1, true, "::")},
      {{"add", "-listen-host=127.0.0.1", "80", "h", "1"},
       "127.0.0.1:80 -> h:1",
       MakeRule(80, "h", 1, true, "127.0.0.1")},
      // An empty value takes the store's default listen host when saved.
      {{"add", "--listen-host=", "80", "h", "1"},
       ":80 -> h:1",
       MakeRule(80, "h", 1, true, "0.0.0.0")},
      {{"add", "--listen-host", "localhost", "80", "h", "1"},
       "localhost:80 -> h:1",
       MakeRule(80, "h", 1, true, "localhost")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    // Reseeding an empty store before each case makes every comparison a one-rule store.
    Seed({});
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    // Only the output before "\n协议" is compared, that is the heading and the rule line; the first
    // test covers the rest of the output.
    EXPECT_EQ(r.out.substr(0, r.out.find("\n协议")), "已添加转发规则：\n" + c.rule_line);
    EXPECT_EQ(StoreText(), StoreFor({c.stored}));
    EXPECT_EQ(RenderText(), RenderFor({c.stored}));
  }
}

TEST_F(AddTest, RemoteHostIsStoredAsTyped) {
  Seed({});
  // A remote host with spaces around it is accepted and stored exactly as given, while a space
  // inside it ("a b" below) is refused.
  RunResult r = Run({"add", "80", " 10.0.0.9 ", "443"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(StoreText(), StoreFor({MakeRule(80, " 10.0.0.9 ", 443)}));
  // realm's configuration carries the host trimmed.
  EXPECT_EQ(RenderText(), RenderFor({MakeRule(80, "10.0.0.9", 443)}));
}

TEST_F(AddTest, WrongArgumentsChangeNothing) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases also fix the order of checks. Flags must come before the three arguments, so a
  // trailing --force is a usage error. "-5" is read as an unknown flag unless "--" ends the flags,
  // and then it fails the range check. Both ports are judged before the remote host, so "xyz" is
  // reported even when the host is empty.
  const Case kCases[] = {
      {{"add"}, kAddUsage},
      {{"add", "80", "h"}, kAddUsage},
      {{"add", "80", "h", "443", "--force"}, kAddUsage},
      {{"add", "-h"}, kAddUsage},
      {{"add", "--help", "80", "h", "443"}, kAddUsage},
      {{"add", "-x", "80", "h", "443"}, kAddUsage},
      {{"add", "--force=yes", "80", "h", "443"}, kAddUsage},
      {{"add", "---force", "80", "h", "443"}, kAddUsage},
      {{"add", "--listen-host"}, kAddUsage},
      {{"add", "-5", "h", "443"}, kAddUsage},
      {{"add", "--", "-5", "h", "443"}, "端口 -5 不合法，范围应为 1-65535"},
      {{"add", "abc", "10.0.0.2", "xyz"}, "端口 \"abc\" 不合法"},
      {{"add", "80", "", "xyz"}, "端口 \"xyz\" 不合法"},
      {{"add", "80", "", "443"}, "远程地址不能为空"},
      {{"add", "80", "\u3000", "443"}, "远程地址不能为空"},
      {{"add", "80", "a b", "443"}, "远程地址 \"a b\" 不合法"},
      {{"add", "80", "http://x", "443"}, "远程地址 \"http://x\" 不合法"},
      {{"add", "0", "h", "443"}, "端口 0 不合法，范围应为 1-65535"},
      {{"add", "80", "h", "65536"}, "端口 65536 不合法，范围应为 1-65535"},
      {{"add", "8\t0", "h", "443"}, "端口 \"8\\t0\" 不合法"},
      {{"add", "99999999999999999999", "h", "443"}, "端口 \"99999999999999999999\" 不合法"},
  };
  // Text that is not a number at all, including digits too many to fit, appears in the quoted
  // form, with the tab shown as \t. A number outside 1..65535 appears bare.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    ExpectRefused(c.args, c.err);
  }
  // None of these refusals reached the listening-socket probe, which comes after every argument
  // check.
  EXPECT_EQ(Calls("ss"), "");
}

TEST_F(AddTest, ListenAddressConflicts) {
  Seed({MakeRule(80, "10.0.0.2", 443), MakeRule(81, "10.0.0.2", 443, false)});
  // The conflict message names the listen address as host:port; the remote target plays no part in
  // it.
  ExpectRefused({"add", "80", "10.0.0.3", "1"},
                "添加失败：本地监听 0.0.0.0:80 已存在 enabled 规则");
  // Writing out the default host gives the same listen address, so it conflicts the same way as
  // leaving it out.
  ExpectRefused({"add", "--listen-host=0.0.0.0", "80", "h", "1"},
                "添加失败：本地监听 0.0.0.0:80 已存在 enabled 规则");
  // The conflict is found before the host is asked about the port.
  EXPECT_EQ(Calls("ss"), "");
  // A disabled rule on the same address does not conflict.
  EXPECT_EQ(Run({"add", "81", "h", "1"}).status, 0);
}

TEST_F(AddTest, OccupiedPortIsRefusedUnlessForced) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  // From here on, ss prints the listing with port 80 taken. The refusal quotes only the line for
  // port 80, not the header or the 8080 line.
  FakeProgram("ss", kBusy80);
  // Another listen-host text is no conflict, but realm itself holds port 80.
  ExpectRefused({"add", "--listen-host", "127.0.0.1", "80", "h", "1"},
                "添加失败：本地端口 80 已被占用。\n\n占用信息：\n" + kBusy80Line +
                    "\n\n可以换一个本地端口，或者使用 --force 强制添加");
  // --force lifts only the occupancy refusal. The new rule is saved after the existing one on port
  // 80, and both stay enabled because their listen-host texts differ.
  RunResult r = Run({"add", "--force", "--listen-host", "127.0.0.1", "80", "h", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StoreText(),
            StoreFor({MakeRule(80, "10.0.0.2", 443), MakeRule(80, "h", 1, true, "127.0.0.1")}));
  // This shows a single restart, so the refused attempt before it restarted nothing.
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
  // --force=false is no force.
  ExpectRefused({"add", "--force=false", "--listen-host", "::", "80", "h", "1"},
                "添加失败：本地端口 80 已被占用。\n\n占用信息：\n" + kBusy80Line +
                    "\n\n可以换一个本地端口，或者使用 --force 强制添加");
}

TEST_F(AddTest, RealSocketHeldOnLoopbackIsSeen) {
  RemoveProgram("ss");
  LinkHostProgram("ss");
  // The test runs once for a TCP socket and once for a UDP one, each on a freshly seeded store,
  // because the probe reads the TCP+UDP listing and then the UDP one.
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    Seed({});
    HeldPort held(udp);
    const std::string port = std::to_string(held.port());
    RunResult refused = Run({"add", port, "10.0.0.2", "443"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    const std::string head = "错误：添加失败：本地端口 " + port + " 已被占用。\n\n占用信息：\n";
    const std::string tail = "\n\n可以换一个本地端口，或者使用 --force 强制添加\n";
    // The real listing line differs between hosts, so only the fixed head and tail are matched.
    // This ASSERT stops the test before substr: on a shorter message, err.size() - tail.size()
    // would wrap around and substr would throw.
    ASSERT_GE(refused.err.size(), head.size() + tail.size());
    EXPECT_EQ(refused.err.substr(0, head.size()), head);
    EXPECT_EQ(refused.err.substr(refused.err.size() - tail.size()), tail);
    EXPECT_NE(refused.err.find("127.0.0.1:" + port), std::string::npos);
    EXPECT_EQ(StoreText(), kDefaultStoreText);

    // With --force, the same port is accepted while it is still held.
    RunResult forced = Run({"add", "--force", port, "10.0.0.2", "443"});
    EXPECT_EQ(forced.status, 0);
    EXPECT_EQ(StoreText(), StoreFor({MakeRule(held.port(), "10.0.0.2", 443)}));
  }
}

// realm resolves every listen address when it starts and stops all rules on
// one it cannot use: add refuses such a host before anything is saved, with
// one clear error, and a stored rule never poisons later renderings.
TEST_F(AddTest, ListenHostsRealmCannotBindAreRefused) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  struct Case {
    std::string listen_host;
    std::string err;
  };
  const Case kCases[] = {
      {"  ", "本地监听地址不能为空"},
      {"\u3000", "本地监听地址不能为空"},
      {"-x", "本地监听地址 \"-x\" 不合法"},
      {"127.0.0.1:9000", "本地监听地址 \"127.0.0.1:9000\" 不合法"},
      {"0.0.0.0.0", "本地监听地址 \"0.0.0.0.0\" 不合法"},
      {"my host", "本地监听地址 \"my host\" 不合法"},
      {"h\x1b[31m", "本地监听地址 \"h\\x1b[31m\" 含有控制字符"},
      {"fe80::1%no-such-if0", "本地监听地址 \"fe80::1%no-such-if0\" 无法解析："},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.listen_host);
    // The store is captured before each run, so a refusal that wrote anything would show as a
    // difference from it.
    const std::string store = StoreText();
    RunResult r = Run({"add", "--listen-host", c.listen_host, "80", "h", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The resolver's own words follow its message.
    EXPECT_TRUE(r.err.starts_with("错误：" + c.err)) << r.err;
    // The only newline is the final one, so every refusal, including the resolver's, is a single
    // line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(StoreText(), store);
    EXPECT_EQ(Calls("systemctl"), "");
  }
  // An empty value takes the store's default, and that is judged too.
  WriteFile("etc/realm/portvane.json", "{\"defaults\":{\"listen_host\":\" \"},\"rules\":[]}\n");
  // The store above sets its default listen host to a single space, which trims to empty. So an
  // empty --listen-host value is refused with the empty-host message rather than accepted.
  ExpectRefused({"add", "--listen-host=", "80", "h", "1"}, "本地监听地址不能为空");
  // The remote host is shown on terminals too.
  ExpectRefused({"add", "80", "evil\x1b]0;x\x07", "1"},
                "远程地址 \"evil\\x1b]0;x\\a\" 含有控制字符");
}

TEST_F(AddTest, FailedRestartIsReportedAfterSaving) {
  Seed({});
  FakeProgram("systemctl", "", "Unit realm.service not found.", 5);
  RunResult r = Run({"add", "80", "10.0.0.2", "443"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error joins three parts: that the configuration was saved, the failed command, and the
  // fake systemctl's own text. Nothing goes to stdout, yet both files below hold the new rule.
  EXPECT_EQ(r.err,
            "错误：realm 配置已保存，但重启服务失败：systemctl restart realm 失败：Unit "
            "realm.service not found.\n");
  const std::vector<TestRule> want = {MakeRule(80, "10.0.0.2", 443)};
  EXPECT_EQ(StoreText(), StoreFor(want));
  EXPECT_EQ(RenderText(), RenderFor(want));
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
}

TEST_F(AddTest, MissingSystemctlIsReportedAfterSaving) {
  Seed({});
  RemoveProgram("systemctl");
  RunResult r = Run({"add", "80", "10.0.0.2", "443"});
  EXPECT_EQ(r.status, 1);
  // The text after the prefix comes from the system when the program cannot be run, so only the
  // prefix is fixed. The size check requires some words between it and the final newline.
  const std::string head = "错误：realm 配置已保存，但重启服务失败：systemctl restart realm 失败：";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  EXPECT_GT(r.err.size(), head.size() + 1);
  EXPECT_EQ(StoreText(), StoreFor({MakeRule(80, "10.0.0.2", 443)}));
}

class DelTest : public RulesE2E {};

TEST_F(DelTest, RemovesTheFirstRuleOnThePort) {
  const TestRule a = MakeRule(80, "10.0.0.2", 443, false, "127.0.0.1");
  const TestRule b = MakeRule(80, "10.0.0.3", 443);
  const TestRule c = MakeRule(81, "10.0.0.4", 1);
  for (const char* word : {"del", "rm", "delete"}) {
    SCOPED_TRACE(word);
    Seed({a, b, c});
    // The port argument is trimmed. With all three verbs, the first rule on port 80 is removed
    // even though it is disabled and has its own listen host, and the enabled rule b stays.
    RunResult r = Run({word, " 80 "});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "已删除转发规则：127.0.0.1:80 -> 10.0.0.2:443\nrealm 服务已重启。\n");
    EXPECT_EQ(StoreText(), StoreFor({b, c}));
    EXPECT_EQ(RenderText(), RenderFor({b, c}));
  }
  // The call log is not reset by Seed, so the three iterations show three restarts. ss is never
  // called, because deleting does not probe ports.
  EXPECT_EQ(Calls("systemctl"), "restart realm\nrestart realm\nrestart realm\n");
  EXPECT_EQ(Calls("ss"), "");
}

TEST_F(DelTest, DeletingTheLastRuleLeavesAnEmptyList) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  RunResult r = Run({"del", "80"});
  EXPECT_EQ(r.status, 0);
  // Removing the last rule leaves a file identical to the default store.
  EXPECT_EQ(StoreText(), kDefaultStoreText);
  EXPECT_EQ(RenderText(), RenderFor({}));
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
}

TEST_F(DelTest, WrongArgumentsChangeNothing) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // del takes no flags: "--" counts as a second argument and gives the usage error, and "-h" is
  // judged as port text.
  const Case kCases[] = {
      {{"del"}, "用法：portvane del <本地端口>"},
      {{"del", "80", "81"}, "用法：portvane del <本地端口>"},
      {{"rm", "--", "80"}, "用法：portvane del <本地端口>"},
      {{"del", "80x"}, "端口 \"80x\" 不合法"},
      {{"del", "-h"}, "端口 \"-h\" 不合法"},
      {{"del", "0"}, "端口 0 不合法，范围应为 1-65535"},
      {{"del", "81"}, "未找到本地端口 81 对应的规则"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    ExpectRefused(c.args, c.err);
  }
}

TEST_F(DelTest, RuleCommandsRequireRoot) {
  Seed({MakeRule(80, "10.0.0.2", 443)});
  RunOptions options;
  options.as_nobody = true;
  // Blank answers are supplied so that an edit would not wait on input if it got past the root
  // check.
  options.stdin_text = "\n\n\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "81", "h", "1"},
                                        {"add"},
                                        {"del", "80"},
                                        {"rm"},
                                        {"edit", "80"},
                                        {"enable", "80"},
                                        {"disable", "x"}}) {
    SCOPED_TRACE(args[0]);
    // Every rule command is refused as non-root before its arguments are looked at, so even "add"
    // alone or "disable x" gives the root message.
    ExpectRefused(args, "请使用 root 用户运行", options);
  }
}

}  // namespace
}  // namespace portvane::testing

// portvane against a real systemd and the realm stand-in: the unit it
// writes is loaded, started, skipped, restarted and removed by systemd
// itself, and the rules it renders really forward TCP and UDP.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/systemd_fixture.h"

namespace portvane::testing {
namespace {

// The rule table as the tool prints it: columns as wide as their widest
// cell (in code points) plus two spaces, the last one unpadded.
std::string RuleTable(const std::vector<std::array<std::string, 5>>& rows) {
  // The header row goes first so its cells count toward the widths; the rows follow in the
  // caller's order. For example, header "ID" is 2 wide and a port "8080" is 4, so column 0 becomes
  // 4 wide.
  std::vector<std::array<std::string, 5>> lines = {{"ID", "本地监听", "远程目标", "协议", "状态"}};
  lines.insert(lines.end(), rows.begin(), rows.end());
  auto width = [](const std::string& cell) {
    size_t n = 0;
    // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so "本地监听" is 12 bytes but
    // width 4. A CJK character counts as one, not as its display width.
    for (unsigned char c : cell) n += (c & 0xC0) != 0x80;
    return n;
  };
  // Starts at zero so the max below takes the widest cell of each column over all lines.
  std::array<size_t, 5> widths{};
  for (const auto& line : lines) {
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], width(line[i]));
  }
  std::string text;
  for (const auto& line : lines) {
    for (size_t i = 0; i < 4; ++i) {
      // Pads to width + 2. The subtraction cannot underflow, because widths[i] is the maximum over
      // every line, this one included. Example: widths[0] = 4 and cell "ID" get 4 + 2 - 2 = 4
      // spaces.
      text += line[i] + std::string(widths[i] + 2 - width(line[i]), ' ');
    }
    // The last column gets no padding, only the line feed.
    text += line[4] + "\n";
  }
  return text;
}

// One listed rule forwarding to 127.0.0.1. The ID column shows the local port, and the protocol
// and state are always "TCP/UDP" and "enabled" here.
std::array<std::string, 5> Row(int port, int remote_port,
                               const std::string& listen_host = "0.0.0.0") {
  return {std::to_string(port), listen_host + ":" + std::to_string(port),
          "127.0.0.1:" + std::to_string(remote_port), "TCP/UDP", "enabled"};
}

// systemd's own journal lines for the unit (systemd 252's wording).
constexpr char kSkipped[] = "realm.service: Skipped due to 'exec-condition'.";
// Only a prefix of systemd's line; it is matched with find and rfind, so whatever follows it in
// the journal does not matter.
constexpr char kStarted[] = "Started realm.service";
// Separates the fixed status head from the journal excerpt after it. Status checks compare head
// plus this exactly with starts_with and only search the excerpt.
constexpr char kJournalHead[] = "\n最近日志：\n";

class SystemdTest : public SystemdE2E {
 protected:
  // The lines install prints after its download messages, naming the binary, the rule store and
  // the rendered config under the temporary root.
  std::string ClosingLines() const {
    return "portvane 安装完成。\nrealm 路径：" + Path("bin/realm") + "\n配置源：" +
           Path("etc/realm/portvane.json") + "\nrealm 配置：" + Path("etc/realm/config.toml") +
           "\n";
  }
  // The fixed head of `status`: the unit's state as systemctl reports it,
  // the paths and the rule count.
  std::string StatusHead(const std::string& active, int rules) const {
    return "realm 服务：" + active + "\n开机自启：enabled\nrealm 路径：" + Path("bin/realm") +
           "\n配置文件：" + Path("etc/realm/config.toml") + "\n规则数量：" + std::to_string(rules) +
           "\n";
  }
  // What add prints before its rule table (callers append the table): the new rule, its protocol
  // and state, and the note that realm was restarted.
  std::string Added(int port, int remote_port, const std::string& listen_host = "0.0.0.0") const {
    return "已添加转发规则：\n" + listen_host + ":" + std::to_string(port) +
           " -> 127.0.0.1:" + std::to_string(remote_port) +
           "\n协议：TCP/UDP\n状态：enabled\n\nrealm 服务已重启。\n\n";
  }
  // Inode of a file under the temporary root, or 0 when stat fails. Comparing inodes tells a
  // rewrite in place from a new file put in place.
  ino_t Inode(const std::string& rel) const {
    struct stat st {};
    return ::stat(Path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(SystemdTest, InstallWithoutRulesLeavesTheUnitEnabledAndIdle) {
  // The asset path the test server will serve; it is checked below to be the only path requested.
  const std::string asset = ServeStandin();
  RunResult r = Portvane({"install"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "未检测到 realm，开始下载安装...\nrealm 已安装到 " + Path("bin/realm") + "\n" +
                       ClosingLines());
  EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{asset});
  EXPECT_EQ(ReadFile("bin/realm"), StandinBytes());

  // systemd loaded the very file the tool wrote, and enabled it.
  RunResult cat = Inside({"systemctl", "cat", "realm"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  std::ifstream unit(UnitFile());
  std::string unit_text(std::istreambuf_iterator<char>(unit), {});
  // systemctl cat starts with a comment naming the unit's path as systemd sees it. Everything
  // after that line must equal the host file byte for byte, which shows UnitDir() is what systemd
  // reads.
  EXPECT_EQ(cat.out, "# /etc/systemd/system/realm.service\n" + unit_text);
  // No endpoint: the condition skipped the start, which is no failure.
  EXPECT_NE(RealmJournal().find(kSkipped), std::string::npos) << RealmJournal();

  RunResult status = Portvane({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.err, "");
  // With no rules, the skipped start leaves the unit inactive, not failed.
  EXPECT_TRUE(status.out.starts_with(StatusHead("inactive", 0) + kJournalHead)) << status.out;
  EXPECT_NE(status.out.find(kSkipped), std::string::npos) << status.out;

  ExpectIdleFor(std::chrono::seconds(10));
}

TEST_F(SystemdTest, AddedRuleForwardsTcpAndUdp) {
  ASSERT_NO_FATAL_FAILURE(InstallWithStandin());
  // A port of 0 means none was found, and the assert ends the test there.
  const int port = FreePort(netns());
  ASSERT_NE(port, 0);
  RunResult r = Portvane({"add", std::to_string(port), "127.0.0.1", std::to_string(echo_port())});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The table printed after the add lists exactly the one new rule.
  EXPECT_EQ(r.out, Added(port, echo_port()) + RuleTable({Row(port, echo_port())}));
  ExpectForwards(port);
  // NRestarts counts only the restarts systemd makes by itself after the service ends. Zero means
  // the relay stayed up after the add's own restart.
  EXPECT_EQ(Property("NRestarts"), "0");

  RunResult status = Portvane({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(status.out.starts_with(StatusHead("active", 1) + kJournalHead)) << status.out;
  EXPECT_NE(status.out.find(kStarted), std::string::npos) << status.out;
}

TEST_F(SystemdTest, DisablingOneRuleKeepsTheOtherForwarding) {
  ASSERT_NO_FATAL_FAILURE(InstallWithStandin());
  const int first = AddRuleToEcho();
  ASSERT_NE(first, 0);
  // The second port is taken on another loopback address. The real ss
  // inside sees it, so only --force adds the rule; realm then binds its own
  // address beside the holder.
  const int second = FreePort(netns());
  ASSERT_NE(second, 0);
  HeldListener holder(netns(), "127.0.0.2", second);
  ASSERT_EQ(holder.error(), "");
  const std::vector<std::string> add = {"add",       "--listen-host",
                                        "127.0.0.1", std::to_string(second),
                                        "127.0.0.1", std::to_string(echo_port())};
  // Rule store before the refused add; it is compared afterwards to show that nothing was written.
  const std::string store = StoreText();
  RunResult r = Portvane(add);
  // A refused add exits with 1 and writes the whole message to stderr.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("错误：添加失败：本地端口 " + std::to_string(second) +
                                " 已被占用。\n\n占用信息：\n"))
      << r.err;
  // The occupancy listing must name the holder's address and port.
  EXPECT_NE(r.err.find("127.0.0.2:" + std::to_string(second)), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n\n可以换一个本地端口，或者使用 --force 强制添加\n")) << r.err;
  EXPECT_EQ(StoreText(), store);

  std::vector<std::string> forced = add;
  // --force goes right after "add", because options are read only before the first positional
  // word.
  forced.insert(forced.begin() + 1, "--force");
  r = Portvane(forced);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, Added(second, echo_port(), "127.0.0.1") +
                       RuleTable({Row(first, echo_port()), Row(second, echo_port(), "127.0.0.1")}));
  ExpectForwards(first);
  ExpectForwards(second);

  r = Portvane({"disable", std::to_string(first)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "已禁用规则：" + std::to_string(first) + "\nrealm 服务已重启。\n");
  // Disabling restarts realm with the remaining rule, so the unit stays active.
  EXPECT_EQ(Inside({"systemctl", "is-active", "realm"}).out, "active\n");
  ExpectForwards(second);
  // The disabled rule's port has no listener any more.
  EXPECT_EQ(TcpConnectError(netns(), first), "Connection refused");
  EXPECT_EQ(Property("NRestarts"), "0");
}

TEST_F(SystemdTest, DeletingTheLastRuleStopsRealmWithoutALoop) {
  ASSERT_NO_FATAL_FAILURE(InstallWithStandin());
  const int port = AddRuleToEcho();
  ASSERT_NE(port, 0);
  ExpectForwards(port);

  RunResult r = Portvane({"del", std::to_string(port)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "已删除转发规则：0.0.0.0:" + std::to_string(port) +
                       " -> 127.0.0.1:" + std::to_string(echo_port()) + "\nrealm 服务已重启。\n");
  // The relay was stopped, and the start that followed was skipped.
  const std::string journal = RealmJournal();
  // rfind compares the latest occurrence of each line. The last start must have been skipped after
  // the last time the relay was started.
  const size_t started = journal.rfind(kStarted);
  const size_t skipped = journal.rfind(kSkipped);
  EXPECT_TRUE(started != std::string::npos && skipped != std::string::npos && skipped > started)
      << journal;
  EXPECT_EQ(TcpConnectError(netns(), port), "Connection refused");
  ExpectIdleFor(std::chrono::seconds(10));
  // Deleting the last rule keeps the unit enabled; only its start is skipped by the condition.
  EXPECT_EQ(Inside({"systemctl", "is-enabled", "realm"}).out, "enabled\n");
}

TEST_F(SystemdTest, RestartAndUpdateReplaceTheRunningRelay) {
  ASSERT_NO_FATAL_FAILURE(InstallWithStandin());
  const int port = AddRuleToEcho();
  ASSERT_NE(port, 0);
  ExpectForwards(port);
  // MainPID as systemctl prints it; "0" means no main process.
  const std::string started = Property("MainPID");
  ASSERT_NE(started, "0");

  RunResult r = Portvane({"restart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "realm 配置已重新生成，服务已重启。\n");
  const std::string restarted = Property("MainPID");
  EXPECT_NE(restarted, "0");
  // A different MainPID shows a new process replaced the old one, not a reload of the same one.
  EXPECT_NE(restarted, started);
  ExpectForwards(port);

  const std::string asset = ServeStandin();
  const ino_t before = Inode("bin/realm");
  r = Portvane({"update"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "开始更新 realm 到 v2.9.4...\nrealm 已更新并重启。\n");
  EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{asset});
  // A new file in place (atomic replacement), holding the served stand-in.
  EXPECT_NE(Inode("bin/realm"), before);
  EXPECT_EQ(ReadFile("bin/realm"), StandinBytes());
  const std::string updated = Property("MainPID");
  EXPECT_NE(updated, "0");
  // update restarted realm too, so the relay runs under yet another process.
  EXPECT_NE(updated, restarted);
  ExpectForwards(port);
  // None of the starts in this test needed a restart by systemd after an exit.
  EXPECT_EQ(Property("NRestarts"), "0");
}

TEST_F(SystemdTest, UninstallMakesSystemdForgetTheUnit) {
  ASSERT_NO_FATAL_FAILURE(InstallWithStandin());
  const int port = AddRuleToEcho();
  ASSERT_NE(port, 0);
  ExpectForwards(port);

  // One answer per prompt, in prompt order: yes for the realm binary, yes for the config
  // directory, no for portvane's own binary.
  RunResult r = Portvane({"uninstall"}, "y\ny\nn\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The prompts carry no line feeds, because the answers come from stdin and are not echoed.
  EXPECT_EQ(r.out, "是否删除 " + Path("bin/realm") + " [y/N]: 是否删除 " + Path("etc/realm") +
                       " [y/N]: 是否删除 " + Path("bin/portvane") + " [y/N]: 卸载完成。\n");
  EXPECT_FALSE(Exists("bin/realm"));
  EXPECT_FALSE(Exists("etc/realm"));
  EXPECT_EQ(TcpConnectError(netns(), port), "Connection refused");

  // systemd has neither the file nor the enablement any more.
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  RunResult cat = Inside({"systemctl", "cat", "realm"});
  EXPECT_NE(cat.status, 0);
  EXPECT_EQ(cat.out, "");
  EXPECT_NE(cat.err.find("realm.service"), std::string::npos) << cat.err;
  RunResult enabled = Inside({"systemctl", "is-enabled", "realm"});
  EXPECT_NE(enabled.status, 0);
  EXPECT_EQ(enabled.out, "");
  // "not-found" shows systemd reloaded and no longer finds any file for the unit.
  EXPECT_EQ(Property("LoadState"), "not-found");
  // is-active prints "inactive" for a unit that systemd does not know.
  EXPECT_EQ(Inside({"systemctl", "is-active", "realm"}).out, "inactive\n");
}

}  // namespace
}  // namespace portvane::testing

// Checks of the end-to-end fixture itself: what a run of the tool and the
// fakes it starts see, and the helpers that other end-to-end tests rely on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/fixture.h"

namespace portvane::testing {
namespace {

class FixtureSmokeTest : public E2E {};

bool hostHasRunSystemd() {
  struct stat st;
  return ::stat("/run/systemd/system", &st) == 0;
}

TEST_F(FixtureSmokeTest, ChildrenRunAsAskedAndTheHostRunStaysAlone) {
  // `status` needs no root and runs journalctl; the fake notes who it runs
  // as and whether it sees a systemd host.
  FakeScript("journalctl",
             "if [ -d /run/systemd/system ]; then s=yes; else s=no; fi\n"
             "printf 'uid=%s gid=%s systemd=%s\\n' \"$(/usr/bin/id -u)\" \"$(/usr/bin/id -g)\" "
             "\"$s\" >> '" +
                 Path("calls/probe.log") + "'\n");
  struct Case {
    bool as_nobody;
    bool with_systemd;
    const char* want;
  };
  const Case kCases[] = {
      {false, false, "uid=0 gid=0 systemd=no\n"},
      {true, false, "uid=65534 gid=65534 systemd=no\n"},
      {false, true, "uid=0 gid=0 systemd=yes\n"},
      {true, true, "uid=65534 gid=65534 systemd=yes\n"},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user and mount";
  const bool host_before = hostHasRunSystemd();
  if (host_before) {
    // On a systemd host the plain runs would see the real directory.
    GTEST_SKIP() << "/run/systemd/system exists on this host";
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    WriteFile("calls/probe.log", "", 0666);
    RunOptions o;
    o.as_nobody = c.as_nobody;
    o.with_systemd = c.with_systemd;
    RunResult r = Run({"status"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile("calls/probe.log"), c.want);
  }
  EXPECT_FALSE(hostHasRunSystemd());
}

TEST_F(FixtureSmokeTest, FakeProgramRecordsArgumentsAndPrintsVerbatim) {
  const std::string kErr = "it's \"bad\" $HOME `x` \\n 100%\n";
  FakeProgram("systemctl", "", kErr, 4);
  RunResult r = Run({"restart"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "错误：systemctl restart realm 失败：it's \"bad\" $HOME `x` \\n 100%\n");
  EXPECT_EQ(Calls("systemctl"), "restart realm\n");
  EXPECT_EQ(Calls("journalctl"), "");

  // Back to the silent default: the same run now succeeds and is recorded
  // a second time.
  FakeProgram("systemctl");
  r = Run({"restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls("systemctl"), "restart realm\nrestart realm\n");
}

TEST_F(FixtureSmokeTest, RemovedProgramIsNotFound) {
  RemoveProgram("systemctl");
  RunResult r = Run({"restart"});
  EXPECT_EQ(r.status, 1);
  // The host's real systemctl must not be found in its place.
  EXPECT_EQ(Calls("systemctl"), "");
  EXPECT_TRUE(r.err.starts_with("错误：systemctl restart realm 失败：")) << r.err;
}

TEST_F(FixtureSmokeTest, EnvironmentIsOnlyTheFixtures) {
  ::setenv("PORTVANE_SMOKE_HOST_ONLY", "leaked", 1);
  SetEnv("PORTVANE_SMOKE_SET", "a b");
  UnsetEnv("HOME");
  FakeScript("systemctl", "/usr/bin/env > '" + Path("calls/env.txt") + "'\n");
  RunResult r = Run({"restart"});
  ::unsetenv("PORTVANE_SMOKE_HOST_ONLY");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string env = ReadFile("calls/env.txt");
  EXPECT_NE(env.find("\nPATH=" + Path("fakebin") + ":" + Path("hostbin") + "\n"), std::string::npos)
      << env;
  EXPECT_NE(env.find("PORTVANE_ETC_DIR=" + Path("etc/realm") + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PORTVANE_SMOKE_SET=a b\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
  EXPECT_EQ(env.find("PORTVANE_SMOKE_HOST_ONLY"), std::string::npos) << env;
  // The tool wrote its files under the root.
  EXPECT_TRUE(Exists("etc/realm/config.toml"));
  EXPECT_NE(StoreText(), "");
}

TEST_F(FixtureSmokeTest, InputFromFileAndFromPipe) {
  // The menu ends at "0"; what follows stays unread, which a pipe must
  // survive (the fixture's writer gets a closed pipe, not a signal).
  const std::string kInput = "0\n" + std::string(1 << 20, 'x');
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "file");
    RunOptions o;
    o.stdin_text = kInput;
    o.stdin_pipe = pipe;
    RunResult r = Run({}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("请选择: ")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(FixtureSmokeTest, HeldPortsAreHeld) {
  for (bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "udp" : "tcp");
    HeldPort held(udp);
    ASSERT_GT(held.port(), 0);
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(held.port()));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
  }
}

TEST_F(FixtureSmokeTest, FileHelpers) {
  EXPECT_FALSE(Exists("etc"));
  EXPECT_EQ(Mode("tmp"), 01777);
  EXPECT_EQ(Mode("calls"), 0777);
  EXPECT_EQ(Mode("missing"), -1);
  EXPECT_EQ(ReadFile("missing"), "");
  EXPECT_TRUE(Exists("hostbin/ss"));
  WriteFile("etc/realm/deep/file.txt", "text\n", 0600);
  EXPECT_EQ(ReadFile("etc/realm/deep/file.txt"), "text\n");
  EXPECT_EQ(Mode("etc/realm/deep/file.txt"), 0600);
  EXPECT_EQ(Mode("etc/realm/deep"), 0755);
}

}  // namespace
}  // namespace portvane::testing

// The occupancy probe against the host's real ss, with a listener run by an
// unprivileged user under a name of its choosing: the name can neither make
// another port look busy nor reach root's terminal raw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

// A child process, uid 65534, named `name` (at most 15 bytes), listening on
// a free TCP port of 127.0.0.1 until destroyed.
class NamedListener {
 public:
  explicit NamedListener(const std::string& name) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 4) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
          ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
          ::prctl(PR_SET_NAME, name.c_str()) != 0) {
        ::_exit(1);
      }
      const uint16_t port = ntohs(addr.sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    uint16_t port = 0;
    if (pid_ > 0 && ::read(ready[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(ready[0]);
  }
  ~NamedListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A port no socket of 127.0.0.1 holds right now.
int freePort() {
  HeldPort held;
  return held.port();
}

class ProbeSpoofTest : public RulesE2E {
 protected:
  void SetUp() override {
    RulesE2E::SetUp();
    RemoveProgram("ss");  // the host's own ss, linked by the fixture
  }
};

TEST_F(ProbeSpoofTest, ProcessNamesProveNothingAndReachNoTerminalRaw) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  const int spoofed = freePort();
  // ":<port> " in the process column once made <port> look busy.
  NamedListener spoofer(":" + std::to_string(spoofed) + " ");
  ASSERT_NE(spoofer.port(), 0);
  Seed({});
  RunResult r = Run({"add", std::to_string(spoofed), "10.0.0.2", "443"});
  EXPECT_EQ(r.status, 0) << r.err;

  // A name that would colour root's terminal and clear its title.
  NamedListener painter("x\x1b[31m\x1b]0;");
  ASSERT_NE(painter.port(), 0);
  const std::string port = std::to_string(painter.port());
  r = Run({"add", port, "10.0.0.2", "443"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("错误：添加失败：本地端口 " + port + " 已被占用。\n\n占用信息：\n"))
      << r.err;
  EXPECT_NE(r.err.find("127.0.0.1:" + port), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("x\\x1b[31m\\x1b]0;"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
}

}  // namespace
}  // namespace portvane::testing

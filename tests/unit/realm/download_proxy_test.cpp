// The download through an HTTP proxy taken from the environment: a real
// tinyproxy on loopback tunnels the HTTPS request with CONNECT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "unit/realm/download_fixture.h"

extern char** environ;

namespace portvane::realm {
namespace {

constexpr const char* kTinyproxy = "/usr/bin/tinyproxy";

// A port that was free a moment ago (the proxy must bind it by itself).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// tinyproxy in the foreground, logging to a pipe that the test reads.
class Tinyproxy {
 public:
  ~Tinyproxy() { Stop(); }

  // Starts the proxy, allowing CONNECT to `connect_port` only, and returns
  // once it accepts connections (its own log says so). False when it exits
  // instead, for example because its port was taken meanwhile.
  bool Start(const std::string& dir, int connect_port) {
    port_ = freePort();
    const std::string conf = dir + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\n"
                        << "LogLevel Info\nMaxClients 8\nAllow 127.0.0.1\n"
                        << "ConnectPort " << connect_port << "\n";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Without a log file, tinyproxy logs to standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::string c = conf;
    char* argv[] = {const_cast<char*>(kTinyproxy), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    c.data(), nullptr};
    int rc = posix_spawn(&pid_, kTinyproxy, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    log_fd_ = fds[0];
    while (log_.find("Accepting connections") == std::string::npos) {
      if (!readLog(kStartupLimitMillis)) {
        Stop();
        return false;
      }
    }
    return true;
  }

  int port() const { return port_; }

  // Ends the proxy and returns everything it logged.
  std::string Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (log_fd_ >= 0) {
      while (readLog(kStartupLimitMillis)) {
      }
      close(log_fd_);
      log_fd_ = -1;
    }
    return log_;
  }

 private:
  // A safety net against a proxy that never reports readiness (the test
  // fails instead of hanging); not a limit on how fast anything must be.
  static constexpr int kStartupLimitMillis = 30000;

  // Appends what the proxy logged next; false at the end of its output or
  // when it stays silent for `millis`.
  bool readLog(int millis) {
    pollfd p{log_fd_, POLLIN, 0};
    if (poll(&p, 1, millis) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(log_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    log_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int log_fd_ = -1;
  std::string log_;
};

TEST_F(DownloadTest, ThroughProxyFromEnvironment) {
  if (access(kTinyproxy, X_OK) != 0) GTEST_SKIP() << kTinyproxy << " is not installed";
  struct Case {
    const char* name;
    const char* variable;
    bool no_proxy;  // NO_PROXY names the server: the proxy is bypassed
  };
  const Case kCases[] = {{"upper case", "HTTPS_PROXY", false},
                         {"lower case", "https_proxy", false},
                         {"bypassed by NO_PROXY", "HTTPS_PROXY", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Tinyproxy proxy;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
      started = proxy.Start(root(), server().port());
    }
    ASSERT_TRUE(started) << proxy.Stop();
    server().ClearLog();
    server().ServeBytes(AssetPath(0), GoodArchive(c.name));
    UnsetEnv("HTTPS_PROXY");
    UnsetEnv("https_proxy");
    UnsetEnv("NO_PROXY");
    SetEnv(c.variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    if (c.no_proxy) SetEnv("NO_PROXY", "127.0.0.1");

    auto got = Install();
    const std::string log = proxy.Stop();
    ASSERT_TRUE(got.has_value()) << got.error().text() << "\nproxy log:\n" << log;
    EXPECT_EQ(ReadFile(Bin()), RealmScript(c.name));
    EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{AssetPath(0)});
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server().port());
    if (c.no_proxy) {
      EXPECT_EQ(log.find(connect), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(connect), std::string::npos) << log;
    }
    ExpectNoLeftovers();
  }
}

}  // namespace
}  // namespace portvane::realm

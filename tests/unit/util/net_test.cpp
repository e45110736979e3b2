// Tests of the port occupancy probe: line matching on recorded listings, the
// choice of listing programs, and a run against the host's own ss.
#include "util/net.h"

#include "support/scoped_env.h"
#include "util/process_runner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portvane::util {
namespace {

using Lines = std::vector<std::string>;

// Together the cases show the rule: a line is kept when ":<port>" appears in its local address
// column with no ASCII digit right before the port and none right after it, so :8080 and :180 do
// not match 80, and :10 does not match 1.
TEST(MatchPortLinesTest, SingleLines) {
  struct Case {
    const char* label;
    int64_t port;
    const char* line;
    bool kept;
  };
  const Case kCases[] = {
      {"IPv4 any", 80, "tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:*", true},
      {"IPv6 any", 80, "tcp LISTEN 0 511 [::]:80 [::]:*", true},
      {"star", 80, "tcp LISTEN 0 4096 *:80 *:*", true},
      {"at the end of the line", 80, "udp UNCONN 0 0 127.0.0.1:80", true},
      {"longer port only", 80, "tcp LISTEN 0 4096 0.0.0.0:8080 0.0.0.0:*", false},
      {"port as a suffix", 80, "tcp LISTEN 0 4096 0.0.0.0:180 0.0.0.0:*", false},
      // Both tests look at the local address only: a pid, a queue size or a
      // process name elsewhere on the line proves nothing about the port.
      {"pid=80 with :8080", 80,
       "tcp LISTEN 0 4096 0.0.0.0:8080 0.0.0.0:* users:((\"x\",pid=80,fd=3))", false},
      {"process named like the port", 8443,
       "tcp LISTEN 0 4096 0.0.0.0:22 0.0.0.0:* users:((\":8443 \",pid=7,fd=3))", false},
      {"peer address with the port", 80, "tcp ESTAB 0 0 10.0.0.1:22 10.0.0.2:80", false},
      {"queue size 80 without :80", 80, "tcp LISTEN 0 80 0.0.0.0:22 0.0.0.0:*", false},
      {":8080 and 1080 only", 80, "tcp LISTEN 0 1080 0.0.0.0:8080 0.0.0.0:*", false},
      {"header", 80, "Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process",
       false},
      {"non-ASCII neighbours count as non-digits", 80, "监听0.0.0.0:80，", true},
      {"full-width digit is not an ASCII digit", 80, "0.0.0.0:80１", true},
      {"five digits", 65535, "udp UNCONN 0 0 0.0.0.0:65535 0.0.0.0:*", true},
      {"single digit", 1, "tcp LISTEN 0 10 0.0.0.0:1 0.0.0.0:*", true},
      {"single digit inside others", 1, "tcp LISTEN 0 10 0.0.0.0:10 0.0.0.0:*", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Lines want;
    if (c.kept) want.push_back(c.line);
    // A kept line comes back unchanged as the only element; a rejected one gives an empty list.
    EXPECT_EQ(MatchPortLines(c.port, c.line), want);
  }
}

// The listing is read from the test data directory given by PORTVANE_TEST_DATA at build time.
TEST(MatchPortLinesTest, RecordedListing) {
  std::ifstream file(std::string(PORTVANE_TEST_DATA) + "/ss/lntup.txt");
  ASSERT_TRUE(file) << "missing recorded listing";
  std::stringstream listing;
  listing << file.rdbuf();

  // Listing order, trailing blanks trimmed, header and blank lines gone.
  const Lines want80 = {
      "udp   UNCONN 0      0                               0.0.0.0:80         0.0.0.0:*    "
      "users:((\"realm\",pid=1502,fd=9))",
      "tcp   LISTEN 0      511                             0.0.0.0:80         0.0.0.0:*    "
      "users:((\"nginx\",pid=1203,fd=6),(\"nginx\",pid=1202,fd=6))",
      "tcp   LISTEN 0      511                                [::]:80            [::]:*    "
      "users:((\"nginx\",pid=1203,fd=7))",
  };
  // Lines come in listing order with their trailing blanks removed; the header and blank lines
  // never match.
  EXPECT_EQ(MatchPortLines(80, listing.str()), want80);
  // Exactly one line of the recording has 18080 as its local port.
  EXPECT_EQ(MatchPortLines(18080, listing.str()).size(), 1u);
  EXPECT_EQ(MatchPortLines(443, listing.str()), Lines{});
  // Input made only of blank lines and whitespace has no header and no sockets, so nothing
  // matches.
  EXPECT_EQ(MatchPortLines(80, "\n \r\n\t\n"), Lines{});
}

// The position of the local address column is taken from the header line, whatever columns come
// before it and whatever lines sit above it.
TEST(MatchPortLinesTest, HeaderNamesTheLocalColumn) {
  // ss leaves out the Netid column when asked for one protocol only, and
  // netstat puts a banner above its header: the header decides.
  const std::string ss_udp =
      "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
      "UNCONN 0      0            0.0.0.0:5353      0.0.0.0:*    users:((\"x\",pid=5353,fd=1))\n"
      "UNCONN 0      0          127.0.0.1:80        0.0.0.0:*    users:((\":5353\",pid=2,fd=1))\n";
  // The second line has ":5353" only inside its process name, outside the local column, so only
  // the first line counts.
  EXPECT_EQ(MatchPortLines(5353, ss_udp),
            Lines{"UNCONN 0      0            0.0.0.0:5353      0.0.0.0:*    "
                  "users:((\"x\",pid=5353,fd=1))"});
  const std::string netstat =
      "Active Internet connections (only servers)\n"
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State       "
      "PID/Program name\n"
      "tcp        0      0 0.0.0.0:22              0.0.0.0:*               LISTEN      "
      "80/sshd\n"
      "udp6       0      0 :::80                   :::*                                "
      "9/x\n";
  // The banner above the netstat header is skipped; the tcp line has 80 only as its pid, while the
  // udp6 line's local ":::80" is a match.
  EXPECT_EQ(MatchPortLines(80, netstat),
            Lines{"udp6       0      0 :::80                   :::*                                "
                  "9/x"});
  // A line too short to have the column is no socket of the listing.
  EXPECT_EQ(MatchPortLines(80, "Netid State Recv-Q Send-Q Local Address:Port\n0 0 *:80\n"),
            Lines{});
}

TEST(FormatPortUsageTest, JoinsWithLineFeeds) {
  EXPECT_EQ(FormatPortUsage({}), "");
  EXPECT_EQ(FormatPortUsage({"a b"}), "a b");
  EXPECT_EQ(FormatPortUsage({"a", "b", "c"}), "a\nb\nc");
  // Process names are chosen by any local user: nothing in them reaches the
  // operator's terminal raw, printable text does unchanged.
  EXPECT_EQ(FormatPortUsage({"users:((\"x\x1b[31m\u202e名\",pid=1,fd=3))", "b\x7f"}),
            "users:((\"x\\x1b[31m\\u202e名\",pid=1,fd=3))\nb\\x7f");
}

// A directory that is the whole PATH, holding fake listing programs that
// record each call in <dir>/calls.
class ProbeTest : public ::testing::Test {
 protected:
  // mkdtemp makes a unique directory; PATH becomes its bin directory alone, so only the fakes can
  // be found there, and env_ restores the old PATH afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/portvane-net-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/bin");
    env_.Set("PATH", dir_ + "/bin");
  }
  // Removes the fakes and the call log with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A fake whose answer depends on its argument; `body` is a case branch list.
  void Fake(const std::string& name, const std::string& body) {
    // The fake first appends its name and arguments to <dir>/calls, then runs the branch matching
    // its first argument; echo, case and >> are all handled by /bin/sh itself, so the script needs
    // no other program on PATH.
    std::string path = dir_ + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> " << dir_ << "/calls\n"
                        << "case \"$1\" in\n"
                        << body << "\nesac\n";
    // Mode 0755 lets the PATH look-up treat the fake as executable.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // When no fake ran, the calls file does not exist and the result is an empty string, which the
  // "neither program" case relies on.
  std::string Calls() const {
    std::ifstream file(dir_ + "/calls");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string dir_;
  testing::ScopedEnv env_;
};

// Prints a header line only, with no socket below it.
constexpr const char* kHeader = "echo 'Netid State Local Address:Port Peer Address:Port'";

// The cases fix the order: ss -lntup first, and ss -lnu only when the first run failed or matched
// nothing; netstat -lntup is asked only when there is no ss, and output from a run that exits
// non-zero is dropped.
TEST_F(ProbeTest, ChoiceOfListingPrograms) {
  struct Case {
    const char* label;
    const char* ss;       // branches of the fake ss, nullptr: no ss
    const char* netstat;  // branches of the fake netstat, nullptr: no netstat
    Lines want;
    const char* calls;
  };
  // Also given to cases that have ss, where it would find port 80, so an empty result in those
  // cases shows netstat was not asked.
  const char* kNetstatFinds = "-lntup) echo 'tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN 5/nginx' ;;";
  const Case kCases[] = {
      {"first ss run finds it",
       "-lntup) echo 'Netid State'; echo 'tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:*' ;;\n"
       "-lnu) echo 'udp UNCONN 0 0 0.0.0.0:80 0.0.0.0:*' ;;",
       kNetstatFinds,
       {"tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:*"},
       "ss -lntup\n"},
      {"second ss run after an empty first",
       "-lntup) echo 'Netid State' ;;\n-lnu) echo ' udp UNCONN 0 0 [::]:80 [::]:* ' ;;",
       kNetstatFinds,
       {"udp UNCONN 0 0 [::]:80 [::]:*"},
       "ss -lntup\nss -lnu\n"},
      {"failed first ss run is ignored, output included",
       "-lntup) echo 'tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:*'; exit 1 ;;\n"
       "-lnu) echo 'udp UNCONN 0 0 0.0.0.0:80 0.0.0.0:*' ;;",
       kNetstatFinds,
       {"udp UNCONN 0 0 0.0.0.0:80 0.0.0.0:*"},
       "ss -lntup\nss -lnu\n"},
      {"ss finds nothing: netstat is not asked",
       "-lntup) echo 'tcp LISTEN 0 511 0.0.0.0:8080 0.0.0.0:*' ;;\n-lnu) exit 1 ;;",
       kNetstatFinds,
       {},
       "ss -lntup\nss -lnu\n"},
      {"standard error is never read",
       "-lntup) echo 'tcp LISTEN 0 511 0.0.0.0:80 0.0.0.0:*' >&2 ;;\n-lnu) ;;",
       nullptr,
       {},
       "ss -lntup\nss -lnu\n"},
      {"netstat without ss",
       nullptr,
       kNetstatFinds,
       {"tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN 5/nginx"},
       "netstat -lntup\n"},
      {"netstat failing",
       nullptr,
       "-lntup) echo 'tcp 0 0 0.0.0.0:80 0.0.0.0:* LISTEN 5/nginx'; exit 2 ;;",
       {},
       "netstat -lntup\n"},
      {"neither program", nullptr, nullptr, {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case starts with no fakes and no call log, so nothing from the previous case can answer
    // or show up in Calls().
    std::filesystem::remove(dir_ + "/bin/ss");
    std::filesystem::remove(dir_ + "/bin/netstat");
    std::filesystem::remove(dir_ + "/calls");
    if (c.ss) Fake("ss", c.ss);
    if (c.netstat) Fake("netstat", c.netstat);
    // The runner finds programs through PATH, which holds only this case's fakes.
    ProcessRunner runner;
    PortUsage usage = CheckPortUsage(runner, 80);
    EXPECT_EQ(usage.lines, c.want);
    // in_use is expected to be true exactly when matching lines were found.
    EXPECT_EQ(usage.in_use, !c.want.empty());
    EXPECT_EQ(Calls(), c.calls);
  }
  // The header alone never counts.
  Fake("ss", std::string("*) ") + kHeader + " ;;");
  ProcessRunner runner;
  EXPECT_FALSE(CheckPortUsage(runner, 80).in_use);
}

// A socket bound to 127.0.0.1 on a port the kernel picks.
class BoundSocket {
 public:
  // Port 0 lets the kernel choose a free port; port_ stays 0 when any step fails, which the test
  // asserts against.
  explicit BoundSocket(int type) : fd_(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // A TCP socket must listen before ss -l lists it; a bound UDP socket is listed without that
    // step.
    if (type == SOCK_STREAM && listen(fd_, 4) != 0) return;
    socklen_t len = sizeof addr;
    // getsockname reads back the port the kernel chose.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    port_ = ntohs(addr.sin_port);
  }
  ~BoundSocket() { Close(); }
  // Sets fd_ to -1 after closing, so a later Close or the destructor does not close the number
  // again.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(ProbeTest, HostSsSeesBoundSockets) {
  // The host's ss is linked into the fake PATH, so it is the only listing program the probe can
  // find.
  if (!std::filesystem::exists("/usr/bin/ss")) GTEST_SKIP() << "/usr/bin/ss is not installed";
  std::filesystem::create_symlink("/usr/bin/ss", dir_ + "/bin/ss");

  ProcessRunner runner;
  BoundSocket tcp(SOCK_STREAM);
  BoundSocket udp(SOCK_DGRAM);
  ASSERT_NE(tcp.port(), 0);
  ASSERT_NE(udp.port(), 0);
  for (BoundSocket* s : {&tcp, &udp}) {
    SCOPED_TRACE(s == &tcp ? "tcp" : "udp");
    std::string colon = ":" + std::to_string(s->port());
    PortUsage usage = CheckPortUsage(runner, s->port());
    ASSERT_TRUE(usage.in_use);
    ASSERT_FALSE(usage.lines.empty());
    // The first reported line must contain ":<port>" for the socket's own port.
    EXPECT_NE(usage.lines.front().find(colon), std::string::npos) << usage.lines.front();
  }

  // port() still returns the old number after Close, so the same ports can be checked again once
  // nothing is bound to them.
  tcp.Close();
  udp.Close();
  EXPECT_EQ(CheckPortUsage(runner, tcp.port()).lines, Lines{});
  EXPECT_EQ(CheckPortUsage(runner, udp.port()).lines, Lines{});
}

}  // namespace
}  // namespace portvane::util

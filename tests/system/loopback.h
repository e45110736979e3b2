// Loopback traffic inside another network namespace: sockets made there, an
// echo server, and round trips through a forwarded port.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace portvane::testing {

// Runs fn on a thread that has entered the network namespace open as
// `netns_fd` (-1: the test's own) and waits for it. A socket stays in the
// namespace it was made in, so sockets made by fn serve or connect there
// whatever thread uses them afterwards. Returns "" or why the namespace
// could not be entered (fn then did not run).
std::string InNetns(int netns_fd, const std::function<void()>& fn);

// A port of 127.0.0.1 that is free for TCP and for UDP in the namespace;
// 0 when none was found.
int FreePort(int netns_fd);

// Echoes TCP streams and UDP datagrams on one port of 127.0.0.1 in the
// namespace, from a thread of its own, until destroyed.
class EchoServer {
 public:
  explicit EchoServer(int netns_fd);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;
  int port() const { return port_; }  // 0 when it could not start
  const std::string& error() const { return error_; }

 private:
  void serve();

  int tcp_ = -1;
  int udp_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::string error_;
  std::thread thread_;
};

// A TCP listener on ip:port in the namespace, held until destroyed: a port
// that another program occupies on that address.
class HeldListener {
 public:
  HeldListener(int netns_fd, const std::string& ip, int port);
  ~HeldListener();
  HeldListener(const HeldListener&) = delete;
  HeldListener& operator=(const HeldListener&) = delete;
  const std::string& error() const { return error_; }  // "" when it listens

 private:
  int fd_ = -1;
  std::string error_;
};

struct RoundTrip {
  std::string reply;  // what came back
  std::string error;  // the last failure seen, for the report
};

// Sends `payload` to 127.0.0.1:port and reads as many bytes back. A refused
// connection or an unanswered datagram is tried again until `within` has
// passed: a relay that was just started may not listen yet.
RoundTrip TcpRoundTrip(int netns_fd, int port, const std::string& payload,
                       std::chrono::milliseconds within);
RoundTrip UdpRoundTrip(int netns_fd, int port, const std::string& payload,
                       std::chrono::milliseconds within);

// One TCP connection attempt to 127.0.0.1:port: "" when it was accepted,
// else the error text ("Connection refused" when nothing listens).
std::string TcpConnectError(int netns_fd, int port);

}  // namespace portvane::testing

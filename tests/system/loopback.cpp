// Loopback sockets in another network namespace, the echo server and the
// round trips.
#include "system/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace portvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the moment of the call, so it has to come before any other call that could change
// errno.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Port 0 leaves the choice of port to bind, which picks a free ephemeral one.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A socket of `type` made in the namespace, or -1 with `error` set.
int socketIn(int netns_fd, int type, std::string& error) {
  // The socket is made on the thread InNetns starts, so it belongs to that namespace even though
  // the fd is used here afterwards.
  int fd = -1;
  std::string entered = InNetns(netns_fd, [&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) error = errnoText("socket");
  });
  // When the namespace could not be entered the lambda never ran, so fd is still -1 and the setns
  // reason replaces any earlier text in `error`.
  if (!entered.empty()) error = entered;
  return fd;
}

bool bindLoopback(int fd, int port) {
  sockaddr_in addr = loopback(port);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // 0 on failure, which FreePort passes on as "no port found".
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped at 0 so that, once the deadline has passed, poll returns at once instead of getting a
  // negative, endless time-out.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on fd until the deadline; false on time-out.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    // An interrupted poll is retried with the time left recomputed; any other poll error counts as
    // a time-out.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// TCP and UDP sockets bound to one port of 127.0.0.1, made in the
// namespace; false with `error` when no port could be had for both.
bool bindPair(int netns_fd, int& tcp, int& udp, std::string& error) {
  // TCP takes an ephemeral port and UDP then tries the same number; when UDP finds it taken, both
  // are closed and up to 50 fresh pairs are tried.
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp = socketIn(netns_fd, SOCK_STREAM, error);
    udp = socketIn(netns_fd, SOCK_DGRAM, error);
    // `error` already holds socketIn's reason; a TCP socket made before a failed UDP one is closed
    // after the loop.
    if (tcp < 0 || udp < 0) break;
    int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bindLoopback(tcp, 0)) {
      error = errnoText("bind tcp");
      break;
    }
    if (bindLoopback(udp, boundPort(tcp))) return true;
    ::close(tcp);
    ::close(udp);
    tcp = udp = -1;
  }
  if (tcp >= 0) ::close(tcp);
  if (udp >= 0) ::close(udp);
  tcp = udp = -1;
  // Still empty only when every attempt ended with the UDP bind failing.
  if (error.empty()) error = "no port free for both TCP and UDP";
  return false;
}

}  // namespace

std::string InNetns(int netns_fd, const std::function<void()>& fn) {
  std::string error;
  // setns changes just the calling thread, so a throwaway thread keeps the test's own threads in
  // their namespace; the join keeps the captured references valid until fn is done.
  std::thread([&] {
    if (netns_fd >= 0 && ::setns(netns_fd, CLONE_NEWNET) != 0) {
      error = errnoText("setns");
      return;
    }
    fn();
  }).join();
  return error;
}

int FreePort(int netns_fd) {
  int tcp = -1, udp = -1;
  std::string error;
  // Both sockets are closed before returning, so nothing holds the port when the caller binds it.
  if (!bindPair(netns_fd, tcp, udp, error)) return 0;
  int port = boundPort(tcp);
  ::close(tcp);
  ::close(udp);
  return port;
}

EchoServer::EchoServer(int netns_fd) {
  // On any failure no thread starts, port_ stays 0 and error_ says why.
  if (!bindPair(netns_fd, tcp_, udp_, error_)) return;
  if (::listen(tcp_, 64) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = errnoText("listen");
    return;
  }
  port_ = boundPort(tcp_);
  // Started last, after every descriptor serve polls exists.
  thread_ = std::thread([this] { serve(); });
}

EchoServer::~EchoServer() {
  if (thread_.joinable()) {
    char stop = 0;
    // The byte on the pipe makes serve's poll report p[0], which ends its loop before the join.
    if (::write(wake_[1], &stop, 1) < 0) ::shutdown(tcp_, SHUT_RDWR);
    thread_.join();
  }
  // Closed only after the join, so serve never polls a closed descriptor.
  for (int fd : {tcp_, udp_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void EchoServer::serve() {
  std::vector<int> conns;
  char buf[65536];
  for (;;) {
    // Rebuilt each round: 0 is the wake pipe, 1 the listener, 2 the UDP socket, and 3 onward the
    // connections in the order of conns.
    std::vector<pollfd> p = {{wake_[0], POLLIN, 0}, {tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
    for (int c : conns) p.push_back({c, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the other entries, so a stop request wins even while traffic is pending.
    if (p[0].revents != 0) break;
    // The connections polled this round, then a new one, if any.
    std::vector<int> open;
    int accepted = -1;
    if (p[1].revents != 0) accepted = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (p[2].revents != 0) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      // One datagram per round, echoed back to the address it came from.
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n >= 0) {
        ::sendto(udp_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    }
    for (size_t i = 3; i < p.size(); ++i) {
      int c = p[i].fd;
      bool keep = true;
      if (p[i].revents != 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A connection stays open only when recv got data and send took all of it; 10 bytes read
        // must be sent as 10, while end of stream, an error or a short send closes it.
        keep = n > 0 && ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (keep) {
        open.push_back(c);
      } else {
        ::close(c);
      }
    }
    // Added after the loop so it is not matched against this round's poll entries; it is first
    // polled next round.
    if (accepted >= 0) open.push_back(accepted);
    conns = std::move(open);
  }
  for (int c : conns) ::close(c);
}

HeldListener::HeldListener(int netns_fd, const std::string& ip, int port) {
  fd_ = socketIn(netns_fd, SOCK_STREAM, error_);
  if (fd_ < 0) return;
  // loopback supplies family and port; inet_pton then overwrites the address with `ip`.
  sockaddr_in addr = loopback(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + ip;
  } else if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error_ = errnoText("bind");
  } else if (::listen(fd_, 1) != 0) {
    // Backlog 1 and no accept: the port stays occupied until destruction.
    error_ = errnoText("listen");
  }
}

HeldListener::~HeldListener() {
  if (fd_ >= 0) ::close(fd_);
}

RoundTrip TcpRoundTrip(int netns_fd, int port, const std::string& payload,
                       std::chrono::milliseconds within) {
  RoundTrip trip;
  const auto deadline = Clock::now() + within;
  do {
    // Each attempt uses a new connection, so bytes from a failed one are dropped.
    trip.reply.clear();
    int fd = socketIn(netns_fd, SOCK_STREAM, trip.error);
    if (fd < 0) return trip;
    sockaddr_in addr = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      trip.error = errnoText("connect");
      ::close(fd);
      // Refused: nothing listens yet. Wait a little for the relay to come up.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 20);
      // continue in a do-while goes to the deadline test, so refused attempts stop once `within`
      // has passed.
      continue;
    }
    if (::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(payload.size())) {
      trip.error = errnoText("send");
      ::close(fd);
      continue;
    }
    char buf[4096];
    // Reads until as many bytes as were sent have come; extra bytes make the reply differ from the
    // payload.
    while (trip.reply.size() < payload.size()) {
      if (!waitFor(fd, POLLIN, deadline)) {
        trip.error = "no reply before the deadline";
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        trip.error = n == 0 ? "connection closed by the relay" : errnoText("recv");
        break;
      }
      trip.reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // A short or wrong reply is retried while time remains, the last error being kept for the
    // report.
    if (trip.reply == payload) {
      trip.error.clear();
      return trip;
    }
  } while (Clock::now() < deadline);
  return trip;
}

RoundTrip UdpRoundTrip(int netns_fd, int port, const std::string& payload,
                       std::chrono::milliseconds within) {
  RoundTrip trip;
  const auto deadline = Clock::now() + within;
  // One connected socket serves every attempt, so an ICMP refusal of an earlier datagram surfaces
  // as an error on a later send or recv.
  int fd = socketIn(netns_fd, SOCK_DGRAM, trip.error);
  if (fd < 0) return trip;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    trip.error = errnoText("connect");
    ::close(fd);
    return trip;
  }
  char buf[65536];
  do {
    if (::send(fd, payload.data(), payload.size(), 0) < 0) {
      // A refusal reported for an earlier datagram; the relay may be starting.
      trip.error = errnoText("send");
    }
    // Each datagram gets a short while for its answer before the next one.
    const auto answer_by = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
    // With 1000 ms `within`, about ten datagrams are sent; an answer to any of them matches, since
    // all carry the same payload.
    while (waitFor(fd, POLLIN, answer_by)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        trip.error = errnoText("recv");
        break;
      }
      // Assigned rather than appended: each datagram is a whole reply.
      trip.reply.assign(buf, static_cast<size_t>(n));
      if (trip.reply == payload) {
        trip.error.clear();
        ::close(fd);
        return trip;
      }
    }
    // Keeps a send or recv error recorded earlier rather than replacing it.
    if (trip.error.empty()) trip.error = "no answer before the deadline";
  } while (Clock::now() < deadline);
  ::close(fd);
  return trip;
}

std::string TcpConnectError(int netns_fd, int port) {
  std::string error;
  int fd = socketIn(netns_fd, SOCK_STREAM, error);
  if (fd < 0) return error;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Plain strerror text without a prefix, so a caller can compare it with "Connection refused";
    // there is one attempt and no retry.
    error = std::strerror(errno);
  }
  ::close(fd);
  return error;
}

}  // namespace portvane::testing

// A stand-in for realm v2.9.4 in tests. It reads the same TOML file with a
// TOML 1.0 parser, refuses what realm v2.9.4 refuses with realm's exit status
// (101, the status of a Rust panic), ignores keys it does not know, and
// forwards TCP and UDP from each endpoint's listen address to its remote.
//
//   realm_standin -c FILE            run as realm would
//   realm_standin --check -c FILE    only judge FILE: 0, or 101 as realm
//   realm_standin --version | -h     exit 0
//
// What realm v2.9.4 was seen to do, and this program repeats:
//   - no `endpoints` key: panic ("missing field `endpoints`");
//   - `[log] level` other than off/error/warn/info/debug/trace (lowercase): panic;
//   - an endpoint's `listen` that is not a socket address the system resolver
//     accepts: panic ("invalid local address"), before any endpoint starts;
//   - `remote` is a socket address, or a name and a u16 port split at the
//     last ':', the name resolved for each connection;
//   - `endpoints = []`: exit 0 at once.
// Type mismatches of known keys fail as realm's deserialiser fails: 101.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <toml++/toml.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kPanicStatus = 101;
constexpr int kUsageStatus = 2;
constexpr auto kUdpIdle = std::chrono::seconds(30);  // realm's default UDP timeout

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// A remote is either fixed or a name resolved for each connection.
struct Remote {
  std::optional<Address> fixed;
  std::string host;
  std::string port;
};

struct Endpoint {
  std::string listen_text;
  Address listen;
  Remote remote;
};

struct Plan {
  bool tcp = true;
  bool udp = false;
  std::vector<Endpoint> endpoints;
};

// A u16 the way Rust's u16::from_str reads one: an optional '+', then
// decimal digits only.
std::optional<uint16_t> parseU16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// Digits only, as the socket address grammar wants its port.
std::optional<uint16_t> parsePortDigits(std::string_view text) {
  if (text.empty() || text.front() == '+') return std::nullopt;
  return parseU16(text);
}

// "a.b.c.d:port" or "[v6]:port" (a numeric %scope allowed), without any
// name resolution: Rust's SocketAddr::from_str.
std::optional<Address> parseSocketAddr(std::string_view text) {
  Address addr;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto port = parsePortDigits(text.substr(close + 2));
    if (!port) return std::nullopt;
    uint32_t scope = 0;
    if (size_t pct = host.find('%'); pct != std::string::npos) {
      std::string_view digits = std::string_view(host).substr(pct + 1);
      if (digits.empty() || digits.size() > 10) return std::nullopt;
      uint64_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
      if (value > UINT32_MAX) return std::nullopt;
      scope = static_cast<uint32_t>(value);
      host.resize(pct);
    }
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
    if (::inet_pton(AF_INET6, host.c_str(), &sin6->sin6_addr) != 1) return std::nullopt;
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(*port);
    sin6->sin6_scope_id = scope;
    addr.len = sizeof(sockaddr_in6);
    return addr;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parsePortDigits(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* sin = reinterpret_cast<sockaddr_in*>(&addr.storage);
  if (::inet_pton(AF_INET, host.c_str(), &sin->sin_addr) != 1) return std::nullopt;
  sin->sin_family = AF_INET;
  sin->sin_port = htons(*port);
  addr.len = sizeof(sockaddr_in);
  return addr;
}

// The first address of host:port from the system resolver, or nothing with
// the reason in `why`.
std::optional<Address> resolve(const std::string& host, const std::string& port, int socktype,
                               std::string& why) {
  if (host.find('\0') != std::string::npos) {
    why = "name holds a NUL byte";
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    why = ::gai_strerror(rc);
    return std::nullopt;
  }
  std::optional<Address> first;
  if (list != nullptr && list->ai_addrlen <= sizeof(sockaddr_storage)) {
    first.emplace();
    std::memcpy(&first->storage, list->ai_addr, list->ai_addrlen);
    first->len = list->ai_addrlen;
  }
  ::freeaddrinfo(list);
  if (!first) why = "no address";
  return first;
}

// realm resolves `listen` through Rust's ToSocketAddrs for str: a socket
// address as it stands, else host and u16 port split at the last ':' and
// handed to getaddrinfo.
std::optional<Address> listenAddress(const std::string& text, std::string& why) {
  if (auto addr = parseSocketAddr(text)) return addr;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    why = "invalid socket address";
    return std::nullopt;
  }
  auto port = parseU16(std::string_view(text).substr(colon + 1));
  if (!port) {
    why = "invalid port value";
    return std::nullopt;
  }
  return resolve(text.substr(0, colon), std::to_string(*port), SOCK_STREAM, why);
}

std::optional<Remote> remoteAddress(const std::string& text) {
  Remote remote;
  if ((remote.fixed = parseSocketAddr(text))) return remote;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto port = parseU16(std::string_view(text).substr(colon + 1));
  if (!port) return std::nullopt;
  remote.host = text.substr(0, colon);
  remote.port = std::to_string(*port);
  return remote;
}

std::optional<std::string> judgeLog(const toml::node_view<const toml::node> log) {
  if (!log) return std::nullopt;
  const toml::table* table = log.as_table();
  if (table == nullptr) return "invalid type for `log`: expected a table";
  const toml::node* level = table->get("level");
  if (level == nullptr) return std::nullopt;
  const auto* text = level->as_string();
  if (text == nullptr) return "invalid type for `level`: expected a string";
  for (const char* known : {"off", "error", "warn", "info", "debug", "trace"}) {
    if (text->get() == known) return std::nullopt;
  }
  return "unknown variant `" + text->get() +
         "`, expected one of `off`, `error`, `warn`, `info`, `debug`, `trace`";
}

std::optional<std::string> judgeNetwork(const toml::node_view<const toml::node> network,
                                        Plan& plan) {
  if (!network) return std::nullopt;
  const toml::table* table = network.as_table();
  if (table == nullptr) return "invalid type for `network`: expected a table";
  for (auto [key, flag] : {std::pair<const char*, bool*>{"no_tcp", nullptr},
                           std::pair<const char*, bool*>{"use_udp", &plan.udp}}) {
    const toml::node* node = table->get(key);
    if (node == nullptr) continue;
    const auto* value = node->as_boolean();
    if (value == nullptr) return std::string("invalid type for `") + key + "`: expected a boolean";
    if (flag != nullptr) {
      *flag = value->get();
    } else {
      plan.tcp = !value->get();
    }
  }
  return std::nullopt;
}

// One endpoint's texts; the addresses are judged once every endpoint has
// passed the deserialiser's checks, as realm only builds them then.
std::optional<std::string> judgeEndpointFields(const toml::node& node, Endpoint& endpoint,
                                               std::string& remote_text) {
  const toml::table* table = node.as_table();
  if (table == nullptr) return "invalid type for an endpoint: expected a table";
  for (auto [key, out] : {std::pair<const char*, std::string*>{"listen", &endpoint.listen_text},
                          std::pair<const char*, std::string*>{"remote", &remote_text}}) {
    const toml::node* value = table->get(key);
    if (value == nullptr) return std::string("missing field `") + key + "`";
    const auto* text = value->as_string();
    if (text == nullptr) return std::string("invalid type for `") + key + "`: expected a string";
    *out = text->get();
  }
  return std::nullopt;
}

std::optional<std::string> judge(const toml::table& config, Plan& plan) {
  const toml::node* endpoints = config.get("endpoints");
  if (endpoints == nullptr) return "missing field `endpoints`";
  const toml::array* list = endpoints->as_array();
  if (list == nullptr) return "invalid type for `endpoints`: expected a sequence";
  if (auto bad = judgeLog(config["log"])) return bad;
  if (auto bad = judgeNetwork(config["network"], plan)) return bad;
  std::vector<std::string> remotes;
  for (const toml::node& node : *list) {
    Endpoint endpoint;
    std::string remote;
    if (auto bad = judgeEndpointFields(node, endpoint, remote)) return bad;
    plan.endpoints.push_back(std::move(endpoint));
    remotes.push_back(std::move(remote));
  }
  for (size_t i = 0; i < plan.endpoints.size(); ++i) {
    Endpoint& endpoint = plan.endpoints[i];
    std::string why;
    auto listen = listenAddress(endpoint.listen_text, why);
    if (!listen) return "invalid local address: " + endpoint.listen_text + ": " + why;
    endpoint.listen = *listen;
    auto remote = remoteAddress(remotes[i]);
    if (!remote) return "invalid remote address: " + remotes[i];
    endpoint.remote = std::move(*remote);
  }
  return std::nullopt;
}

// --- forwarding ---------------------------------------------------------------

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<Address> remoteNow(const Remote& remote, int socktype) {
  if (remote.fixed) return remote.fixed;
  std::string why;
  auto addr = resolve(remote.host, remote.port, socktype, why);
  if (!addr) std::fprintf(stderr, "resolve %s: %s\n", remote.host.c_str(), why.c_str());
  return addr;
}

// Copies both ways until both sides have finished sending; an end of stream
// from one side is passed on as a half close to the other.
void relayTcp(int client, Remote remote) {
  auto target = remoteNow(remote, SOCK_STREAM);
  int upstream = -1;
  if (target) {
    upstream = ::socket(target->family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream >= 0 && ::connect(upstream, target->get(), target->len) != 0) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      closeFd(upstream);
      upstream = -1;
    }
  }
  if (upstream < 0) {
    closeFd(client);
    return;
  }
  int fds[2] = {client, upstream};
  bool open[2] = {true, true};  // still reading from fds[i]
  char buf[65536];
  while (open[0] || open[1]) {
    pollfd p[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      which[count] = i;
      p[count++] = {fds[i], POLLIN, 0};
    }
    if (::poll(p, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (nfds_t k = 0; k < count; ++k) {
      if (p[k].revents == 0) continue;
      int from = which[k];
      ssize_t n = ::recv(fds[from], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[from] = false;
        ::shutdown(fds[1 - from], SHUT_WR);
        if (n < 0) failed = true;
        continue;
      }
      if (!sendAll(fds[1 - from], buf, static_cast<size_t>(n))) failed = true;
    }
    if (failed) break;
  }
  closeFd(client);
  closeFd(upstream);
}

void serveTcp(int listener, Remote remote) {
  for (;;) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return;
    }
    std::thread(relayTcp, client, remote).detach();
  }
}

// One upstream socket per client address, each connected to the remote as
// resolved when the client's first datagram came; idle ones are dropped.
void serveUdp(int listener, Remote remote) {
  struct Session {
    int fd;
    sockaddr_storage peer;
    socklen_t peer_len;
    std::chrono::steady_clock::time_point last;
  };
  std::map<std::string, Session> sessions;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> p{{listener, POLLIN, 0}};
    std::vector<std::string> keys;
    for (const auto& [key, s] : sessions) {
      p.push_back({s.fd, POLLIN, 0});
      keys.push_back(key);
    }
    if (::poll(p.data(), p.size(), 1000) < 0 && errno != EINTR) return;
    const auto now = std::chrono::steady_clock::now();
    if (p[0].revents != 0) {
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      ssize_t n =
          ::recvfrom(listener, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
      if (n >= 0) {
        std::string key(reinterpret_cast<const char*>(&peer), peer_len);
        auto it = sessions.find(key);
        if (it == sessions.end()) {
          auto target = remoteNow(remote, SOCK_DGRAM);
          int fd = target ? ::socket(target->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
          if (fd >= 0 && ::connect(fd, target->get(), target->len) != 0) {
            closeFd(fd);
            fd = -1;
          }
          if (fd >= 0) it = sessions.emplace(key, Session{fd, peer, peer_len, now}).first;
        }
        if (it != sessions.end()) {
          it->second.last = now;
          ::send(it->second.fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
      }
    }
    for (size_t k = 1; k < p.size(); ++k) {
      auto it = sessions.find(keys[k - 1]);
      if (p[k].revents != 0) {
        ssize_t n = ::recv(it->second.fd, buf, sizeof buf, 0);
        if (n >= 0) {
          it->second.last = now;
          ::sendto(listener, buf, static_cast<size_t>(n), 0,
                   reinterpret_cast<const sockaddr*>(&it->second.peer), it->second.peer_len);
        }
      }
      if (now - it->second.last > kUdpIdle) {
        closeFd(it->second.fd);
        sessions.erase(it);
      }
    }
  }
}

int bindSocket(const Endpoint& endpoint, int type) {
  int fd = ::socket(endpoint.listen.family(), type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, endpoint.listen.get(), endpoint.listen.len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Binds every listener first, so that a port that cannot be had stops the
// whole relay before any endpoint serves.
int forward(const Plan& plan) {
  struct Listener {
    int fd;
    bool tcp;
    const Endpoint* endpoint;
  };
  std::vector<Listener> listeners;
  for (const Endpoint& endpoint : plan.endpoints) {
    for (bool tcp : {true, false}) {
      if (tcp ? !plan.tcp : !plan.udp) continue;
      int fd = bindSocket(endpoint, tcp ? SOCK_STREAM : SOCK_DGRAM);
      if (fd < 0) {
        std::fprintf(stderr, "bind %s (%s): %s\n", endpoint.listen_text.c_str(),
                     tcp ? "tcp" : "udp", std::strerror(errno));
        return 1;
      }
      listeners.push_back({fd, tcp, &endpoint});
    }
  }
  std::vector<std::thread> threads;
  for (const Listener& l : listeners) {
    threads.emplace_back(l.tcp ? serveTcp : serveUdp, l.fd, l.endpoint->remote);
  }
  for (auto& t : threads) t.join();
  return 1;
}

int usage(FILE* to, int status) {
  std::fputs(
      "realm 2.9.4 (test stand-in)\n"
      "usage: realm -c <file>           forward as the file says\n"
      "       realm --check -c <file>   only judge the file\n"
      "       realm --version | -h\n",
      to);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") return usage(stdout, 0);
    if (arg == "-v" || arg == "--version") {
      std::puts("realm 2.9.4");
      return 0;
    }
    if (arg == "--check") {
      check = true;
    } else if ((arg == "-c" || arg == "--config") && i + 1 < argc) {
      file = argv[++i];
    } else if (arg.starts_with("--config=")) {
      file = arg.substr(9);
    } else {
      std::fprintf(stderr, "error: unexpected argument '%s'\n", argv[i]);
      return usage(stderr, kUsageStatus);
    }
  }
  if (file.empty()) return usage(stderr, kUsageStatus);

  Plan plan;
  try {
    toml::table config = toml::parse_file(file);
    if (auto bad = judge(config, plan)) {
      std::fprintf(stderr, "panicked: %s\n", bad->c_str());
      return kPanicStatus;
    }
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::fprintf(stderr, "panicked: %s: %.*s (line %u, column %u)\n", file.c_str(),
                 static_cast<int>(e.description().size()), e.description().data(), at.line,
                 at.column);
    return kPanicStatus;
  }
  if (check || plan.endpoints.empty()) return 0;
  return forward(plan);
}

// The store's paths, its default content, the filling-in of defaults, and
// loading and saving the file.
#include "config/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "config/store_internal.h"
#include "util/path.h"

namespace portvane::config {

namespace {

constexpr char kDefaultEtcDir[] = "/etc/realm";
constexpr char kDefaultListenHost[] = "0.0.0.0";
constexpr char kDefaultLogLevel[] = "warn";

util::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::Fail(util::Error::Sys("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string EtcDir() { return util::EnvOr("PORTVANE_ETC_DIR", kDefaultEtcDir); }

std::string StorePath() {
  const char* set = std::getenv("PORTVANE_STORE_PATH");
  if (set != nullptr && *set != '\0') return set;
  return util::JoinPath(EtcDir(), "portvane.json");
}

std::string RenderPath() {
  const char* set = std::getenv("PORTVANE_RENDER_PATH");
  if (set != nullptr && *set != '\0') return set;
  return util::JoinPath(EtcDir(), "config.toml");
}

Config DefaultConfig() {
  Config config;
  config.version = 1;
  config.defaults = Defaults{kDefaultListenHost, true, true, kDefaultLogLevel};
  config.rules.emplace();
  return config;
}

void normalize(Config& config) {
  if (config.version == 0) config.version = 1;
  // Only an empty text is missing; a host of spaces was typed on purpose.
  if (config.defaults.listen_host.empty()) config.defaults.listen_host = kDefaultListenHost;
  if (config.defaults.log_level.empty()) config.defaults.log_level = kDefaultLogLevel;
  if (!config.rules) return;
  for (Rule& rule : *config.rules) {
    if (rule.id.empty() && rule.listen_port > 0) rule.id = std::to_string(rule.listen_port);
    if (rule.listen_host.empty()) rule.listen_host = config.defaults.listen_host;
  }
}

util::Result<> EnsureStore() {
  if (auto made = mkdirAll(EtcDir(), 0755); !made) {
    return util::Fail(util::Error::Wrap("创建配置目录失败：%w", made.error()));
  }
  const std::string path = StorePath();
  struct stat st {};
  // Whatever exists there, even a store that does not parse, is the
  // operator's and is never replaced.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    return util::Fail(
        util::Error::Wrap("检查配置文件失败：%w", util::Error::Sys("stat", path, errno)));
  }
  Config fresh = DefaultConfig();
  return Save(fresh);
}

util::Result<Config> Load() {
  const std::string path = StorePath();
  auto bytes = readFile(path);
  if (!bytes) {
    return util::Fail(util::Error::Wrap(fmt::format("读取 {} 失败：%w", path), bytes.error()));
  }
  auto config = parseStore(*bytes);
  if (!config) {
    return util::Fail(util::Error::Wrap(fmt::format("解析 {} 失败：%w", path), config.error()));
  }
  normalize(*config);
  return config;
}

util::Result<> Save(Config& config) {
  normalize(config);
  std::string bytes = encodeStore(config);
  bytes += '\n';
  return writeFileAtomic(StorePath(), bytes, 0644);
}

std::span<const Rule> RulesOf(const Config& config) {
  if (!config.rules) return {};
  return *config.rules;
}

std::ptrdiff_t FindRuleIndex(std::span<const Rule> rules, int64_t port) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].listen_port == port) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

bool HasEnabledListen(std::span<const Rule> rules, std::string_view host, int64_t port,
                      std::ptrdiff_t skip) {
  for (size_t i = 0; i < rules.size(); ++i) {
    if (static_cast<std::ptrdiff_t>(i) == skip) continue;
    const Rule& r = rules[i];
    if (r.enabled && r.listen_port == port && r.listen_host == host) return true;
  }
  return false;
}

}  // namespace portvane::config

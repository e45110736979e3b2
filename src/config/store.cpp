// The store's default content, the filling-in of defaults, and loading and
// saving the file.
#include "config/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "config/store_internal.h"
#include "util/file.h"

namespace portvane::config {

namespace {

constexpr char kDefaultListenHost[] = "0.0.0.0";
constexpr char kDefaultLogLevel[] = "warn";

std::string encodeWithLineFeed(Config& config) {
  normalize(config);
  std::string bytes = encodeStore(config);
  bytes += '\n';
  return bytes;
}

}  // namespace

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

util::Result<> EnsureStore(const util::Paths& paths) {
  if (auto made = util::MakeDirs(paths.etc_dir, 0755); !made) {
    return util::Fail(util::Error::Wrap("创建配置目录失败：%w", made.error()));
  }
  const std::string& path = paths.store;
  struct stat st {};
  // Whatever exists there, even a store that does not parse, is the
  // operator's and is never replaced.
  if (::stat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) {
    return util::Fail(
        util::Error::Wrap("检查配置文件失败：%w", util::Error::Sys("stat", path, errno)));
  }
  // This runs without the writers' lock (list and status read only), so the
  // default store must never replace a store that a writer saved after the
  // look-up above: it is published only where nothing exists yet.
  Config fresh = DefaultConfig();
  auto written = util::WriteFileIfAbsent(path, encodeWithLineFeed(fresh), 0644);
  if (!written) return util::Fail(written.error());
  return {};
}

util::Result<Config> Load(const std::string& path) {
  auto bytes = util::ReadRegularFile(path);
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

util::Result<> Save(const std::string& path, Config& config) {
  return util::WriteFileAtomic(path, encodeWithLineFeed(config), 0644);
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

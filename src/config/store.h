// The rule store: records, defaults, loading and saving, rule look-ups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"
#include "util/paths.h"

namespace portvane::config {

struct Defaults {
  std::string listen_host;  // "listen_host"
  bool tcp = false;         // "tcp"
  bool udp = false;         // "udp"
  std::string log_level;    // "log_level"
};

struct Rule {
  std::string id;           // "id"
  std::string listen_host;  // "listen_host"
  int64_t listen_port = 0;  // "listen_port"
  std::string remote_host;  // "remote_host"
  int64_t remote_port = 0;  // "remote_port"
  bool tcp = false;         // "tcp"
  bool udp = false;         // "udp"
  bool enabled = false;     // "enabled"
  bool operator==(const Rule&) const = default;
};

struct Config {
  int64_t version = 0;                     // "version"
  Defaults defaults;                       // "defaults"
  std::optional<std::vector<Rule>> rules;  // "rules"; absent (null) is kept apart from empty
};

// Version 1, defaults 0.0.0.0/tcp/udp/warn, an empty (present) rule list.
Config DefaultConfig();

// Creates the configuration directory ("创建配置目录失败：%w") and, when
// nothing exists at the store path, the default store. The default store
// is published without replacing anything: a store another command saved
// in the meantime wins and is left as it is.
util::Result<> EnsureStore(const util::Paths& paths);
// Reads and parses the store at `path` ("读取 %s 失败：%w", "解析 %s 失败：%w"),
// then fills in defaults.
util::Result<Config> Load(const std::string& path);
// Normalises (the rules in place) and writes the store at `path` atomically
// with 0644.
util::Result<> Save(const std::string& path, Config& config);

// The rule list as a view; an absent list is empty.
std::span<const Rule> RulesOf(const Config& config);
// Position of the first rule listening on `port`, else -1.
std::ptrdiff_t FindRuleIndex(std::span<const Rule> rules, int64_t port);
// True when a rule other than the one at `skip` is enabled on exactly this
// listen host text and port.
bool HasEnabledListen(std::span<const Rule> rules, std::string_view host, int64_t port,
                      std::ptrdiff_t skip);

// The rule list in the store's JSON layout, indented from the array: "[...]",
// "[]" or "null", without a final line feed (list --json).
std::string RulesJson(const std::optional<std::vector<Rule>>& rules);
// RulesJson's text and a line feed written to `out` in pieces of about
// 64 KiB, so that a large list is never held as text whole; the first failed
// write ends it and is returned. DEL and the C1 controls, raw in the store,
// are written as \u escapes here, as the output may meet a terminal.
util::Result<> WriteRulesJson(const std::optional<std::vector<Rule>>& rules, util::Writer& out);

}  // namespace portvane::config

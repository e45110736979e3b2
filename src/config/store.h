// The rule store: records, file paths, JSON reading and writing, atomic writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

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

// Paths, resolved from the environment at every call (empty counts as unset).
std::string EtcDir();      // PORTVANE_ETC_DIR, else /etc/realm
std::string StorePath();   // PORTVANE_STORE_PATH, else <EtcDir>/portvane.json
std::string RenderPath();  // PORTVANE_RENDER_PATH, else <EtcDir>/config.toml

// Version 1, defaults 0.0.0.0/tcp/udp/warn, an empty (present) rule list.
Config DefaultConfig();

// Creates EtcDir and, when nothing exists at StorePath, the default store.
util::Result<> EnsureStore();
// Reads and parses StorePath, then fills in defaults.
util::Result<Config> Load();
// Normalises (the rules in place) and writes StorePath atomically with 0644.
util::Result<> Save(Config& config);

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
// write ends it and is returned.
util::Result<> WriteRulesJson(const std::optional<std::vector<Rule>>& rules, util::Writer& out);

// An exclusive advisory lock on "<StorePath>.lock", held by every command
// that writes the store or realm's configuration, so that concurrent runs
// change the store one after another and none is lost. Released on
// destruction.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  friend util::Result<StoreLock> LockStore();
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};
// Creates the lock file (0600) and its directory when missing and waits for
// the lock.
util::Result<StoreLock> LockStore();

}  // namespace portvane::config

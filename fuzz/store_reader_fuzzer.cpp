// Store files of any content: reading never crashes, and whatever reads
// is written back (after the filling-in of defaults) to bytes that read as
// the very same records, with an absent rule list kept apart from an empty
// one. The rule list of `list --json` reads back the same way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/store.h"
#include "config/store_internal.h"
#include "fuzz_check.h"

namespace {

using portvane::config::Config;
using portvane::config::Rule;

// The first field in which the two records differ, or "" when none does.
std::string firstDifference(const Config& a, const Config& b) {
  if (a.version != b.version) return "version";
  if (a.defaults.listen_host != b.defaults.listen_host) return "defaults.listen_host";
  if (a.defaults.tcp != b.defaults.tcp) return "defaults.tcp";
  if (a.defaults.udp != b.defaults.udp) return "defaults.udp";
  if (a.defaults.log_level != b.defaults.log_level) return "defaults.log_level";
  if (a.rules.has_value() != b.rules.has_value()) return "rules present";
  if (!a.rules) return "";
  if (a.rules->size() != b.rules->size()) return "rules size";
  for (size_t i = 0; i < a.rules->size(); ++i) {
    const Rule& x = (*a.rules)[i];
    const Rule& y = (*b.rules)[i];
    const std::string at = "rules[" + std::to_string(i) + "].";
    if (x.id != y.id) return at + "id";
    if (x.listen_host != y.listen_host) return at + "listen_host";
    if (x.listen_port != y.listen_port) return at + "listen_port";
    if (x.remote_host != y.remote_host) return at + "remote_host";
    if (x.remote_port != y.remote_port) return at + "remote_port";
    if (x.tcp != y.tcp) return at + "tcp";
    if (x.udp != y.udp) return at + "udp";
    if (x.enabled != y.enabled) return at + "enabled";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = portvane::config::parseStore(input);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text().empty());
    return 0;
  }

  Config saved = *parsed;
  portvane::config::normalize(saved);
  Config twice = saved;
  portvane::config::normalize(twice);
  FUZZ_CHECK(firstDifference(twice, saved).empty(), "normalize is not idempotent");

  const std::string bytes = portvane::config::encodeStore(saved) + "\n";
  auto reread = portvane::config::parseStore(bytes);
  FUZZ_CHECK(reread.has_value(), "written store does not read: " + bytes);
  const std::string diff = firstDifference(*reread, saved);
  FUZZ_CHECK(diff.empty(), "written store reads back different in " + diff + ": " + bytes);
  FUZZ_CHECK(portvane::config::encodeStore(*reread) + "\n" == bytes, "writing is not stable");

  // list --json prints the rule list in the same escaping; read it back as
  // the rules of a store of its own.
  const std::string listed = "{\"rules\": " + portvane::config::RulesJson(saved.rules) + "}";
  auto relisted = portvane::config::parseStore(listed);
  FUZZ_CHECK(relisted.has_value(), "listed rules do not read: " + listed);
  FUZZ_CHECK(relisted->rules.has_value() == saved.rules.has_value(), "listed rules presence");
  if (saved.rules) FUZZ_CHECK(*relisted->rules == *saved.rules, "listed rules differ: " + listed);
  return 0;
}

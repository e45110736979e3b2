// The store's fields, record by record, in the order the file holds them.
// One table per record drives both the reader and the writer, so that a new
// field is one line here. Module-private; shared with the fuzz targets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/store.h"
#include "util/text.h"

namespace portvane::config {

// A member of record R as the store holds it: a string, an integer, a
// boolean, the defaults object or the rule list.
template <class R>
using StoreMember = std::variant<std::string R::*, int64_t R::*, bool R::*, Defaults R::*,
                                 std::optional<std::vector<Rule>> R::*>;

template <class R>
struct StoreField {
  // The key as the writer writes it; the reader also takes it in another
  // letter case. Plain lower-case ASCII, so that it is written unescaped.
  std::string_view key;
  StoreMember<R> member;
};

inline constexpr StoreField<Config> kConfigFields[] = {
    {"version", &Config::version},
    {"defaults", &Config::defaults},
    {"rules", &Config::rules},
};

inline constexpr StoreField<Defaults> kDefaultsFields[] = {
    {"listen_host", &Defaults::listen_host},
    {"tcp", &Defaults::tcp},
    {"udp", &Defaults::udp},
    {"log_level", &Defaults::log_level},
};

inline constexpr StoreField<Rule> kRuleFields[] = {
    {"id", &Rule::id},
    {"listen_host", &Rule::listen_host},
    {"listen_port", &Rule::listen_port},
    {"remote_host", &Rule::remote_host},
    {"remote_port", &Rule::remote_port},
    {"tcp", &Rule::tcp},
    {"udp", &Rule::udp},
    {"enabled", &Rule::enabled},
};

// The table of a record, chosen by its type.
constexpr std::span<const StoreField<Config>> FieldsOf(const Config&) { return kConfigFields; }
constexpr std::span<const StoreField<Defaults>> FieldsOf(const Defaults&) {
  return kDefaultsFields;
}
constexpr std::span<const StoreField<Rule>> FieldsOf(const Rule&) { return kRuleFields; }

// The index of the field answering to `key`, -1 for none. Stores are edited
// by hand, so a key is also taken in another letter case (Unicode simple
// folding), but an exact match wins.
template <class R>
int FindField(std::span<const StoreField<R>> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (util::EqualFold(fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// The records that have a table.
template <class R>
concept StoreRecord = requires(const R& record) {
  FieldsOf(record);
};

namespace detail {

template <class R>
constexpr bool plainKeys(std::span<const StoreField<R>> fields) {
  for (const auto& f : fields) {
    if (f.key.empty()) return false;
    for (char c : f.key) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  return true;
}

}  // namespace detail

static_assert(detail::plainKeys<Config>(kConfigFields) &&
                  detail::plainKeys<Defaults>(kDefaultsFields) &&
                  detail::plainKeys<Rule>(kRuleFields),
              "keys are written without escaping");

}  // namespace portvane::config

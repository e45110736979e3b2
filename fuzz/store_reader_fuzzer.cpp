// Store files of any content: reading never crashes, and whatever reads
// is written back (after the filling-in of defaults) to bytes that read as
// the very same records, with an absent rule list kept apart from an empty
// one. The rule list of `list --json` reads back the same way.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/store.h"
#include "config/store_internal.h"
#include "config/store_schema.h"
#include "fuzz_check.h"

namespace {

using portvane::config::Config;
using portvane::config::Defaults;
using portvane::config::Rule;

template <class R>
std::string firstDifference(const R& a, const R& b, const std::string& at);

// Where two values of a field differ, named from `at`, or "" when they do
// not.
template <class T>
std::string difference(const T& a, const T& b, const std::string& at) {
  return a == b ? "" : at;
}
std::string difference(const Defaults& a, const Defaults& b, const std::string& at) {
  return firstDifference(a, b, at + ".");
}
std::string difference(const std::optional<std::vector<Rule>>& a,
                       const std::optional<std::vector<Rule>>& b, const std::string& at) {
  if (a.has_value() != b.has_value()) return at + " present";
  if (!a) return "";
  if (a->size() != b->size()) return at + " size";
  for (size_t i = 0; i < a->size(); ++i) {
    std::string d = firstDifference((*a)[i], (*b)[i], at + "[" + std::to_string(i) + "].");
    if (!d.empty()) return d;
  }
  return "";
}

// The first field, in the store's own field tables, in which the two
// records differ, or "" when none does.
template <class R>
std::string firstDifference(const R& a, const R& b, const std::string& at) {
  for (const auto& field : portvane::config::FieldsOf(a)) {
    std::string d = std::visit(
        [&](auto member) { return difference(a.*member, b.*member, at + std::string(field.key)); },
        field.member);
    if (!d.empty()) return d;
  }
  return "";
}

std::string firstDifference(const Config& a, const Config& b) { return firstDifference(a, b, ""); }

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

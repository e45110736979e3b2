// Command words of any content (split at NUL bytes) through the option sets
// of `add` and `list`: parsing never crashes, a successful parse leaves a
// suffix of the words as positional, and a text option's value is a word or
// the part after "=" of a word that was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "fuzz_check.h"

namespace {

using portvane::cli::OptionSet;

std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  if (input.empty()) return words;
  size_t start = 0;
  for (;;) {
    size_t nul = input.find('\0', start);
    words.emplace_back(input.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return words;
}

// Positional words are the input's last ones, in their order; returns where
// they start.
size_t checkSuffix(const std::vector<std::string>& words, const OptionSet& set) {
  const auto& positional = set.Positional();
  FUZZ_CHECK(positional.size() <= words.size());
  const size_t first = words.size() - positional.size();
  FUZZ_CHECK(std::equal(positional.begin(), positional.end(), words.begin() + first),
             "positional words are not a suffix of the input");
  return first;
}

void checkList(const std::vector<std::string>& words) {
  OptionSet set;
  set.Bool("json", false);
  auto parsed = set.Parse(words);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text().empty());
    return;
  }
  const size_t first = checkSuffix(words, set);
  // With yes/no options only, every word before the positional ones is an
  // option word, apart from a "--" that ends them.
  const bool ended_by_dashes = first > 0 && words[first - 1] == "--";
  for (size_t i = 0; i < first; ++i) {
    if (ended_by_dashes && i + 1 == first) break;
    FUZZ_CHECK(words[i].size() >= 2 && words[i][0] == '-' && words[i] != "--",
               "a non-option word was consumed: " + words[i]);
  }
  if (first < words.size() && !ended_by_dashes) {
    const std::string& w = words[first];
    FUZZ_CHECK(w.size() < 2 || w[0] != '-', "an option-like word was left positional: " + w);
  }
  // Parsing is repeatable on the same set.
  const bool json = set.GetBool("json");
  const auto positional = set.Positional();
  FUZZ_CHECK(set.Parse(words).has_value());
  FUZZ_CHECK(set.Positional() == positional);
  FUZZ_CHECK(set.GetBool("json") == json, "a second parse gave another value");
}

void checkAdd(const std::vector<std::string>& words) {
  OptionSet set;
  set.Bool("force", false);
  set.Text("listen-host", "0.0.0.0");
  auto parsed = set.Parse(words);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().text().empty());
    return;
  }
  const size_t first = checkSuffix(words, set);
  const std::string& host = set.GetText("listen-host");
  if (host == "0.0.0.0") return;
  bool given = false;
  for (size_t i = 0; i < first && !given; ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    given =
        w == host || (eq != std::string::npos && w.compare(eq + 1, std::string::npos, host) == 0);
  }
  FUZZ_CHECK(given, "listen-host value not taken from the options: " + host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto words = splitWords(std::string_view(reinterpret_cast<const char*>(data), size));
  checkList(words);
  checkAdd(words);
  return 0;
}

/*
 * Table tests of OptionSet: options are registered, Parse runs on a list of words, and the values
 * and positional words it leaves are compared. Options are read only until the first positional
 * word, lone "-", empty word or "--", and only that first "--" is dropped. A bool flag takes only
 * an attached =value, while a text option takes an attached =value or the next word.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portvane::cli {
namespace {

struct Outcome {
  bool ok = false;
  bool json = false;
  std::vector<std::string> positional;
};

// One bool flag "json", default false. It reports whether Parse succeeded and the values read
// afterwards; callers ignore those values when Parse failed.
Outcome parseList(const std::vector<std::string>& words) {
  OptionSet options;
  options.Bool("json", false);
  Outcome outcome;
  outcome.ok = options.Parse(words).has_value();
  outcome.json = options.GetBool("json");
  outcome.positional = options.Positional();
  return outcome;
}

using V = std::vector<std::string>;

TEST(OptionSetTest, YesNoOption) {
  struct Case {
    const char* label;
    V words;
    bool ok;
    bool json;
    V positional;
  };
  // Accepted bool spellings are 1, 0, t, f, T, F and true or false in lower, upper or title case;
  // "yes", an empty value and "tRUE" fail. -h, -help and --help fail like any other unregistered
  // name.
  const Case kCases[] = {
      {"none", {}, true, false, {}},
      {"two dashes", {"--json"}, true, true, {}},
      {"one dash", {"-json"}, true, true, {}},
      {"=true", {"--json=true"}, true, true, {}},
      {"=1", {"--json=1"}, true, true, {}},
      {"=t", {"-json=t"}, true, true, {}},
      {"=T", {"-json=T"}, true, true, {}},
      {"=TRUE", {"-json=TRUE"}, true, true, {}},
      {"=True", {"-json=True"}, true, true, {}},
      {"=false", {"--json=false"}, true, false, {}},
      {"=0", {"--json=0"}, true, false, {}},
      {"=f", {"--json=f"}, true, false, {}},
      {"=F", {"--json=F"}, true, false, {}},
      {"=FALSE", {"--json=FALSE"}, true, false, {}},
      {"=False", {"--json=False"}, true, false, {}},
      {"last wins", {"--json", "--json=false"}, true, false, {}},
      {"last wins yes", {"--json=0", "-json"}, true, true, {}},
      {"=yes", {"--json=yes"}, false, false, {}},
      {"=empty", {"--json="}, false, false, {}},
      {"=tRUE", {"--json=tRUE"}, false, false, {}},
      {"next word is not its value", {"--json", "false"}, true, true, {"false"}},
      {"three dashes", {"---json"}, false, false, {}},
      {"empty name with =", {"-=1"}, false, false, {}},
      {"empty name two dashes", {"--=1"}, false, false, {}},
      {"unknown", {"--all"}, false, false, {}},
      {"-h", {"-h"}, false, false, {}},
      {"-help", {"-help"}, false, false, {}},
      {"--h", {"--h"}, false, false, {}},
      {"--help", {"--help"}, false, false, {}},
      {"case counts", {"--JSON"}, false, false, {}},
      {"positional first stops options", {"extra", "--json"}, true, false, {"extra", "--json"}},
      {"option then positional", {"--json", "extra"}, true, true, {"extra"}},
      {"lone dash is positional", {"-", "--json"}, true, false, {"-", "--json"}},
      {"double dash ends options", {"--", "--json"}, true, false, {"--json"}},
      {"only the first double dash is dropped",
       {"--json", "--", "--", "x"},
       true,
       true,
       {"--", "x"}},
      {"empty word is positional", {"", "--json"}, true, false, {"", "--json"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Outcome got = parseList(c.words);
    EXPECT_EQ(got.ok, c.ok);
    // On a failed parse, only the failure itself is compared.
    if (c.ok) {
      EXPECT_EQ(got.json, c.json);
      EXPECT_EQ(got.positional, c.positional);
    }
  }
}

TEST(OptionSetTest, TextOption) {
  struct Case {
    const char* label;
    V words;
    bool ok;
    bool force;
    std::string host;
    V positional;
  };
  // A text option takes the next word even when it starts with a dash or is "--". A trailing
  // option with no value fails only when it is still read as an option; after a positional word it
  // is positional. "-5" reads as an unknown option unless "--" comes before it.
  const Case kCases[] = {
      {"default", {"80", "h", "443"}, true, false, "0.0.0.0", {"80", "h", "443"}},
      {"next word", {"--listen-host", "127.0.0.1", "80"}, true, false, "127.0.0.1", {"80"}},
      {"next word with a dash", {"--listen-host", "-x", "80"}, true, false, "-x", {"80"}},
      {"next word is --", {"-listen-host", "--", "80"}, true, false, "--", {"80"}},
      {"= value", {"--listen-host=::", "80"}, true, false, "::", {"80"}},
      {"split at first =", {"--listen-host=a=b"}, true, false, "a=b", {}},
      {"= empty", {"--listen-host=", "80"}, true, false, "", {"80"}},
      {"value kept untrimmed", {"--listen-host", " h "}, true, false, " h ", {}},
      {"last word, no value",
       {"80", "--listen-host"},
       true,
       false,
       "0.0.0.0",
       {"80", "--listen-host"}},
      {"missing value", {"--listen-host"}, false, false, "", {}},
      {"missing value after force", {"--force", "--listen-host"}, false, false, "", {}},
      {"last value wins", {"--listen-host", "a", "--listen-host=b"}, true, false, "b", {}},
      {"force then host", {"-force", "--listen-host", "h", "1"}, true, true, "h", {"1"}},
      {"force=false", {"--force=false", "1"}, true, false, "0.0.0.0", {"1"}},
      {"options after positional",
       {"80", "h", "443", "--force"},
       true,
       false,
       "0.0.0.0",
       {"80", "h", "443", "--force"}},
      {"negative port reads as option", {"-5", "h", "443"}, false, false, "", {}},
      {"negative port after --",
       {"--", "-5", "h", "443"},
       true,
       false,
       "0.0.0.0",
       {"-5", "h", "443"}},
      {"unknown -x", {"-x", "80"}, false, false, "", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    OptionSet options;
    options.Bool("force", false);
    // Both options are registered on a fresh set for every case, so no values carry over from an
    // earlier case.
    options.Text("listen-host", "0.0.0.0");
    bool ok = options.Parse(c.words).has_value();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(options.GetBool("force"), c.force);
      EXPECT_EQ(options.GetText("listen-host"), c.host);
      EXPECT_EQ(options.Positional(), c.positional);
    }
  }
}

}  // namespace
}  // namespace portvane::cli

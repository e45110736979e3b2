// The realm stand-in judges files as realm v2.9.4 does: the end-to-end
// fixture's check and the tests under systemd rely on these exit statuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/program.h"

namespace portvane::testing {
namespace {

// A log table at level warn and a network table, but no endpoints key. Cases that want an empty
// list put `endpoints = []` before it, because in TOML a bare key after the [network] header would
// belong to that table.
constexpr char kHead[] = "[log]\nlevel = \"warn\"\n\n[network]\nno_tcp = false\nuse_udp = true\n";

// One [[endpoints]] entry. It starts with a newline so it can follow any table, and the `extra`
// lines become keys of this same entry because they come after its listen and remote.
std::string Endpoint(const std::string& listen, const std::string& remote,
                     const std::string& extra = "") {
  return "\n[[endpoints]]\nlisten = \"" + listen + "\"\nremote = \"" + remote + "\"\n" + extra;
}

// The level goes in verbatim, so callers write the TOML quotes themselves ("\"info\"") or a bare
// value such as 3 to test a non-string. There is no network table.
std::string WithLevel(const std::string& level) {
  return "[log]\nlevel = " + level + "\n" + Endpoint("127.0.0.1:8080", "192.0.2.10:80");
}

class RealmStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed and
    // afterwards holds the created directory's path.
    std::string pattern = std::filesystem::temp_directory_path() / "portvane-standin-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all takes the config file with the directory.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call truncates the same config.toml, so each case in a loop sees only its own text. The
  // path is returned for `-c`.
  std::string Write(const std::string& text) {
    const std::string file = dir_ + "/config.toml";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
  }
  static RunResult Standin(std::vector<std::string> args) {
    args.insert(args.begin(), PORTVANE_REALM_STANDIN);
    return RunProgram(args);
  }

  std::string dir_;
};

TEST_F(RealmStandinTest, ChecksFilesAsRealmDoes) {
  struct Case {
    const char* name;
    std::string toml;
    int status;
    const char* err;  // a part of the message; "" for an accepted file
  };
  const Case kCases[] = {
      // Accepted.
      {"rendered rule", kHead + Endpoint("0.0.0.0:8080", "192.0.2.10:80"), 0, ""},
      {"ipv6 listen and remote", kHead + Endpoint("[::]:8443", "[2001:db8::1]:443"), 0, ""},
      {"listen name the resolver knows", kHead + Endpoint("localhost:8080", "127.0.0.1:80"), 0, ""},
      {"remote name resolved per connection, not at start",
       kHead + Endpoint("127.0.0.1:8080", "nosuch.invalid:80"), 0, ""},
      {"no endpoint at all", "endpoints = []\n" + std::string(kHead), 0, ""},
      {"unknown keys are ignored",
       std::string(kHead) + "send_proxy = true\n\n[dns]\nmode = \"ipv4_only\"\n" +
           Endpoint("127.0.0.1:8080", "192.0.2.10:80", "through = \"0.0.0.0\"\nextra = 1\n"),
       0, ""},
      {"level off", WithLevel("\"off\""), 0, ""},
      {"level error", WithLevel("\"error\""), 0, ""},
      {"level info", WithLevel("\"info\""), 0, ""},
      {"level debug", WithLevel("\"debug\""), 0, ""},
      {"level trace", WithLevel("\"trace\""), 0, ""},
      {"no log or network table", Endpoint("127.0.0.1:1", "127.0.0.1:2"), 0, ""},

      // Refused, as realm's panics: exit status 101.
      {"no endpoints key (a store without enabled rules)", kHead, 101, "missing field `endpoints`"},
      {"level in capitals", WithLevel("\"INFO\""), 101, "unknown variant `INFO`"},
      {"level capitalised", WithLevel("\"Warn\""), 101, "unknown variant `Warn`"},
      {"level unknown", WithLevel("\"verbose\""), 101, "unknown variant `verbose`"},
      {"level not a string", WithLevel("3"), 101, "`level`"},
      {"listen host with a space", kHead + Endpoint("a b:80", "127.0.0.1:80"), 101,
       "invalid local address: a b:80"},
      {"listen with two ports", kHead + Endpoint("[::1]:80]:8080", "127.0.0.1:80"), 101,
       "invalid local address"},
      {"listen without port", kHead + Endpoint("0.0.0.0", "127.0.0.1:80"), 101,
       "invalid local address"},
      {"listen port above u16", kHead + Endpoint("0.0.0.0:70000", "127.0.0.1:80"), 101,
       "invalid local address"},
      {"one bad listen stops every endpoint",
       kHead + Endpoint("127.0.0.1:8080", "127.0.0.1:80") + Endpoint("a b:1", "127.0.0.1:80"), 101,
       "invalid local address: a b:1"},
      {"remote without port", kHead + Endpoint("127.0.0.1:8080", "10.0.0.2"), 101,
       "invalid remote address"},
      {"remote port above u16", kHead + Endpoint("127.0.0.1:8080", "h:99999"), 101,
       "invalid remote address"},
      {"endpoints not a list", "endpoints = \"x\"\n" + std::string(kHead), 101, "`endpoints`"},
      {"listen not a string",
       std::string(kHead) + "[[endpoints]]\nlisten = 8080\nremote = \"h:1\"\n", 101, "`listen`"},
      {"remote missing", std::string(kHead) + "[[endpoints]]\nlisten = \"127.0.0.1:1\"\n", 101,
       "missing field `remote`"},
      {"use_udp not a boolean",
       "[network]\nuse_udp = \"yes\"\n" + Endpoint("127.0.0.1:1", "127.0.0.1:2"), 101, "`use_udp`"},
      {"toml syntax error", "[[endpoints]\nlisten = \"127.0.0.1:1\"\n", 101, "(line 1,"},
      {"key defined twice", "[log]\nlevel = \"warn\"\nlevel = \"info\"\nendpoints = []\n", 101,
       "(line 3,"},
  };
  // All cases share one file path; SCOPED_TRACE puts the case name on any failure.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult r = Standin({"--check", "-c", Write(c.toml)});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Neither accepted nor refused files may write to standard output.
    EXPECT_EQ(r.out, "");
    if (c.status == 0) {
      // An accepted file must also leave standard error empty, not just exit 0.
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

// Running (not only checking) judges the same way; with no endpoint realm
// has nothing to do and ends at once.
TEST_F(RealmStandinTest, RunEndsAtOnceWithoutEndpointsAndPanicsOnRefusals) {
  // Without `--check`, a file with an empty endpoint list must still end on its own with status 0.
  RunResult r = Standin({"-c", Write("endpoints = []\n" + std::string(kHead))});
  EXPECT_EQ(r.status, 0) << r.err;
  // kHead alone lacks the endpoints key, so running panics just as checking does.
  r = Standin({"-c", Write(kHead)});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find("missing field `endpoints`"), std::string::npos) << r.err;
  // A valid first endpoint does not save the run when a later one has an invalid listen address.
  r = Standin({"-c", Write(kHead + Endpoint("127.0.0.1:1", "h:1") + Endpoint("a b:1", "h:1"))});
  EXPECT_EQ(r.status, 101);
  // A config file that does not exist is also a 101 panic, and the message names its path.
  r = Standin({"-c", dir_ + "/missing.toml"});
  EXPECT_EQ(r.status, 101);
  EXPECT_NE(r.err.find(dir_ + "/missing.toml"), std::string::npos) << r.err;
}

TEST_F(RealmStandinTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // whole standard output; nullptr: only its first line is "realm 2.9.4 ..."
  };
  const Case kCases[] = {
      {{"--version"}, 0, "realm 2.9.4\n"},
      {{"-v"}, 0, "realm 2.9.4\n"},
      {{"-h"}, 0, nullptr},
      {{"--help"}, 0, nullptr},
      {{}, 2, ""},
      {{"--check"}, 2, ""},
      {{"--bogus", "-c", "x"}, 2, ""},
  };
  for (const auto& c : kCases) {
    // The trace names the first argument, or "no arguments" for the empty case.
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    RunResult r = Standin(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out);
    } else {
      // For help, only the start of the output is pinned, including the space after the version.
      EXPECT_TRUE(r.out.starts_with("realm 2.9.4 ")) << r.out;
    }
    // Standard error is empty exactly when the status is 0: the refused command lines must say
    // something there, and the successful ones must not.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
  }
}

}  // namespace
}  // namespace portvane::testing

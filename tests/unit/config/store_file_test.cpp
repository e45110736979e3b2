// Normalisation, creation, loading and saving of the store, and the rule
// look-ups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/store.h"
#include "config/store_internal.h"
#include "config_fixture.h"

namespace portvane::config {
namespace {

using testing::kDefaultStore;
using testing::listDir;
using testing::modeOf;
using testing::readFile;
using testing::ScopedUmask;
using testing::writeFile;

// The tests reach paths_, Path, StoreFile and SetEtcDir through this fixture. After EnsureStore,
// the listings below show that the store file is portvane.json inside etc/realm under the
// fixture's root.
class StoreFileTest : public testing::TempRootTest {};

TEST(Normalize, FillsOnlyWhatIsMissing) {
  Config c;
  c.defaults.tcp = false;
  // Rule fields in brace order: id, listen_host, listen_port, remote_host, remote_port, tcp, udp,
  // enabled.
  c.rules = std::vector<Rule>{
      Rule{"", "", 8080, "r", 80, false, false, true},
      Rule{"", "", 0, "", 0, false, false, false},
      Rule{"", " ", -5, "", 0, true, true, false},
      Rule{"keep", "::1", 9, "", 0, false, true, false},
  };
  // Rule 0 gets its id from its port, so "8080", and its host from the defaults. Port 0 and port
  // -5 both leave the id empty. A host of " " is not empty, so it stays. Rule 3 already has an id
  // and a host, and it is unchanged.
  normalize(c);
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(c.defaults.listen_host, "0.0.0.0");
  EXPECT_EQ(c.defaults.log_level, "warn");
  EXPECT_FALSE(c.defaults.tcp);
  EXPECT_FALSE(c.defaults.udp);
  EXPECT_EQ((*c.rules)[0], (Rule{"8080", "0.0.0.0", 8080, "r", 80, false, false, true}));
  EXPECT_EQ((*c.rules)[1], (Rule{"", "0.0.0.0", 0, "", 0, false, false, false}));
  EXPECT_EQ((*c.rules)[2], (Rule{"", " ", -5, "", 0, true, true, false}));
  EXPECT_EQ((*c.rules)[3], (Rule{"keep", "::1", 9, "", 0, false, true, false}));

  // A non-zero version, even a negative one, counts as present. So does any non-empty string, even
  // one made only of spaces. None of these is replaced.
  Config kept;
  kept.version = -7;
  kept.defaults.listen_host = " ";
  kept.defaults.log_level = "debug";
  kept.rules = std::vector<Rule>{Rule{}};
  normalize(kept);
  EXPECT_EQ(kept.version, -7);
  EXPECT_EQ(kept.defaults.listen_host, " ");
  EXPECT_EQ(kept.defaults.log_level, "debug");
  // A rule's empty host is filled after the defaults have been settled. It therefore takes the
  // defaults' " " here. Its port is 0, so its id stays empty.
  EXPECT_EQ(kept.rules->front().listen_host, " ");  // the defaults' host, spaces and all

  // An absent rule list stays absent; it does not become an empty list.
  Config absent;
  normalize(absent);
  EXPECT_FALSE(absent.rules.has_value());
}

// Under umask 077 the file still gets 0644, so its mode is set regardless of the umask. The
// directory gets 0755 & ~077 = 0700.
TEST_F(StoreFileTest, EnsureStoreCreatesTheDefaultStoreOnce) {
  ScopedUmask mask(077);
  ASSERT_TRUE(EnsureStore(paths_).has_value());
  EXPECT_EQ(readFile(StoreFile()), kDefaultStore);
  EXPECT_EQ(modeOf(StoreFile()), 0644);
  EXPECT_EQ(modeOf(Path("etc/realm")), 0700);  // 0755 less the umask, like mkdir -p
  // Only the store is in the directory, so no other file is left behind next to it.
  EXPECT_EQ(listDir(Path("etc/realm")), (std::set<std::string>{"portvane.json"}));

  // An existing store, even one that does not parse, is left alone.
  writeFile(StoreFile(), "not json", 0600);
  // The second call finds the file and returns success without parsing or rewriting it. Both the
  // contents and the mode 0600 stay as they were.
  ASSERT_TRUE(EnsureStore(paths_).has_value());
  EXPECT_EQ(readFile(StoreFile()), "not json");
  EXPECT_EQ(modeOf(StoreFile()), 0600);
}

// With umask 022, 0755 & ~022 is still 0755, for both levels of the chain.
TEST_F(StoreFileTest, EnsureStoreDirectoriesAre0755) {
  ScopedUmask mask(022);
  ASSERT_TRUE(EnsureStore(paths_).has_value());
  EXPECT_EQ(modeOf(Path("etc")), 0755);
  EXPECT_EQ(modeOf(Path("etc/realm")), 0755);
}

// etc/realm is made from the etc setting even when the store lives elsewhere. The store's own
// parent directories are made as well.
TEST_F(StoreFileTest, EnsureStoreWithStorePathElsewhere) {
  paths_.store = Path("other/deep/s.json");
  ASSERT_TRUE(EnsureStore(paths_).has_value());
  EXPECT_EQ(modeOf(Path("etc/realm")), 0755);  // created although the store is elsewhere
  EXPECT_EQ(readFile(Path("other/deep/s.json")), kDefaultStore);
  EXPECT_EQ(listDir(Path("etc/realm")), std::set<std::string>{});
}

// A directory at the store path counts as existing, so EnsureStore succeeds. The failure only
// shows at Load, where reading it fails with "Is a directory".
TEST_F(StoreFileTest, DirectoryAtStorePath) {
  ASSERT_EQ(::mkdir(Path("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("etc/realm").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(StoreFile().c_str(), 0755), 0);
  EXPECT_TRUE(EnsureStore(paths_).has_value());
  auto loaded = Load(paths_.store);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text(),
            "读取 " + StoreFile() + " 失败：read " + StoreFile() + ": Is a directory");
}

// Each stage reports its own way. Making the directories and the stat of the store path each add a
// prefix to the system error; a failed Save does not.
TEST_F(StoreFileTest, EnsureStoreFailures) {
  writeFile(Path("file"), "x");
  // The etc directory is set below a regular file, so making the chain fails. The message names
  // the component that failed.
  SetEtcDir(Path("file/realm"));
  auto made = EnsureStore(paths_);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().text(), "创建配置目录失败：mkdir " + Path("file") + ": Not a directory");

  // With the etc directory restored, the chain is made. The store path under a regular file makes
  // stat fail with "Not a directory", which is reported instead of being taken as a missing store.
  SetEtcDir(Path("etc"));
  paths_.store = Path("file/portvane.json");
  auto checked = EnsureStore(paths_);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text(),
            "检查配置文件失败：stat " + Path("file/portvane.json") + ": Not a directory");

  // Nothing at the store path (a dangling link in its directory part) and the
  // default store cannot be written: Save's error comes back unchanged.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("link").c_str()), 0);
  // stat finds nothing through the dangling link, so EnsureStore goes on to write the default
  // store. Making "link" as a directory then fails with "File exists", because the name is taken.
  paths_.store = Path("link/portvane.json");
  auto saved = EnsureStore(paths_);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "mkdir " + Path("link") + ": File exists");
}

// A missing file fails at open. That error is wrapped in the same read prefix that a read failure
// gets.
TEST_F(StoreFileTest, LoadFailures) {
  auto missing = Load(paths_.store);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "读取 " + StoreFile() + " 失败：open " + StoreFile() + ": No such file or directory");

  // A type error in the JSON gives a parse failure, and the file is left byte for byte as it was.
  const std::string bad = R"({"rules":[{"listen_port":"8080"}]})";
  writeFile(StoreFile(), bad);
  auto parsed = Load(paths_.store);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(),
            "解析 " + StoreFile() + " 失败：rules[0].listen_port 应为整数，不能是字符串");
  EXPECT_EQ(readFile(StoreFile()), bad);

  // An empty file gets a message of its own, not the JSON reader's.
  writeFile(StoreFile(), "");
  auto empty = Load(paths_.store);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "解析 " + StoreFile() + " 失败：文件为空");
}

// Load normalises what it reads. The version is absent, so it becomes 1; the empty log level
// becomes "warn"; both rules take the "::" host; only the rule with port 8080 gets an id.
TEST_F(StoreFileTest, LoadNormalises) {
  writeFile(StoreFile(),
            R"({"defaults":{"listen_host":"::","log_level":""},"rules":[)"
            R"({"listen_port":8080,"remote_host":"r","remote_port":80,"enabled":true},)"
            R"({"listen_port":0,"listen_host":""}]})");
  auto c = Load(paths_.store);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->version, 1);
  EXPECT_EQ(c->defaults.listen_host, "::");
  EXPECT_EQ(c->defaults.log_level, "warn");
  EXPECT_FALSE(c->defaults.tcp);
  EXPECT_FALSE(c->defaults.udp);
  ASSERT_EQ(c->rules->size(), 2u);
  EXPECT_EQ((*c->rules)[0], (Rule{"8080", "::", 8080, "r", 80, false, false, true}));
  EXPECT_EQ((*c->rules)[1], (Rule{"", "::", 0, "", 0, false, false, false}));

  // A version of 7 is kept. With no rules key, the list stays absent.
  writeFile(StoreFile(), R"({"version":7})");
  c = Load(paths_.store);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->version, 7);
  EXPECT_FALSE(c->rules.has_value());
}

// A hand-edited store: keys in other cases and unknown keys are read, then
// written back in the fixed layout without the unknown keys.
TEST_F(StoreFileTest, LoadThenSaveRewritesInTheFixedLayout) {
  // "Version": 0 is read through the other-case key and then normalised to 1. The log level "info"
  // is kept. The keys comment, x and note are unknown.
  writeFile(StoreFile(),
            "{\"comment\": \"mine\", \"Version\": 0, \"Defaults\": {\"Listen_Host\": \"0.0.0.0\", "
            "\"log_level\": \"info\", \"x\": 1},\n \"RULES\": [{\"Listen_Port\": 8080, "
            "\"remote_host\": \"<a&b>\", \"Remote_Port\": 80, \"ENABLED\": true, \"note\": {}}]}",
            0600);
  auto c = Load(paths_.store);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  // Save under umask 077 still writes 0644 and leaves no other file in the directory.
  ScopedUmask mask(077);
  ASSERT_TRUE(Save(paths_.store, *c).has_value());
  EXPECT_EQ(readFile(StoreFile()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"defaults\": {\n"
            "    \"listen_host\": \"0.0.0.0\",\n"
            "    \"tcp\": false,\n"
            "    \"udp\": false,\n"
            "    \"log_level\": \"info\"\n"
            "  },\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"id\": \"8080\",\n"
            "      \"listen_host\": \"0.0.0.0\",\n"
            "      \"listen_port\": 8080,\n"
            "      \"remote_host\": \"\\u003ca\\u0026b\\u003e\",\n"
            "      \"remote_port\": 80,\n"
            "      \"tcp\": false,\n"
            "      \"udp\": false,\n"
            "      \"enabled\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(modeOf(StoreFile()), 0644);
  EXPECT_EQ(listDir(Path("etc/realm")), (std::set<std::string>{"portvane.json"}));

  // Reading the escapes back gives the original text.
  auto again = Load(paths_.store);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->rules->front().remote_host, "<a&b>");
}

// Save fills the caller's Config itself: after it returns, c's rule has the id and host that were
// written.
TEST_F(StoreFileTest, SaveFillsTheCallersRules) {
  Config c = DefaultConfig();
  c.defaults.listen_host = "::";
  c.rules->push_back(Rule{"", "", 9000, "r", 1, true, true, true});
  ASSERT_TRUE(Save(paths_.store, c).has_value());
  EXPECT_EQ(c.rules->front().id, "9000");
  EXPECT_EQ(c.rules->front().listen_host, "::");
  auto back = Load(paths_.store);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->rules->front(), c.rules->front());
}

// A default-constructed Config: Save normalises the version and the defaults, but writes the
// absent list as null.
TEST_F(StoreFileTest, SaveKeepsAnAbsentList) {
  Config c;
  ASSERT_TRUE(Save(paths_.store, c).has_value());
  EXPECT_EQ(readFile(StoreFile()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"defaults\": {\n"
            "    \"listen_host\": \"0.0.0.0\",\n"
            "    \"tcp\": false,\n"
            "    \"udp\": false,\n"
            "    \"log_level\": \"warn\"\n"
            "  },\n"
            "  \"rules\": null\n"
            "}\n");
}

// FindRuleIndex returns the first rule with that listen port, whatever its host or enabled flag:
// port 80 gives 0, not 2. It returns -1 when no rule matches.
TEST(RuleLookups, FindRuleIndex) {
  const std::vector<Rule> rules{
      Rule{"a", "0.0.0.0", 80, "", 0, false, false, false},
      Rule{"b", "::", 443, "", 0, false, false, true},
      Rule{"c", "127.0.0.1", 80, "", 0, false, false, true},
  };
  EXPECT_EQ(FindRuleIndex(rules, 80), 0);
  EXPECT_EQ(FindRuleIndex(rules, 443), 1);
  EXPECT_EQ(FindRuleIndex(rules, 8080), -1);
  EXPECT_EQ(FindRuleIndex({}, 80), -1);
  // RulesOf gives an empty list for an absent one, so look-ups need no presence check.
  Config absent;
  EXPECT_TRUE(RulesOf(absent).empty());
  EXPECT_EQ(FindRuleIndex(RulesOf(absent), 0), -1);
  Config present = DefaultConfig();
  present.rules = rules;
  EXPECT_EQ(RulesOf(present).size(), 3u);
  EXPECT_EQ(RulesOf(present)[2].id, "c");
}

// HasEnabledListen is true when any enabled rule, other than the one at skip, has exactly this
// host text and port.
TEST(RuleLookups, HasEnabledListen) {
  const std::vector<Rule> rules{
      Rule{"0", "0.0.0.0", 80, "", 0, false, false, false},  // disabled
      Rule{"1", "0.0.0.0", 443, "", 0, false, false, true},
      Rule{"2", "::", 443, "", 0, false, false, true},
      Rule{"3", "0.0.0.0", 443, "", 0, false, false, false},  // disabled twin of 1
  };
  struct Case {
    const char* name;
    std::string host;
    int64_t port;
    // The index to leave out, usually the rule being edited; -1 leaves none out.
    std::ptrdiff_t skip;
    bool want;
  };
  const Case kCases[] = {
      {"only a disabled rule", "0.0.0.0", 80, -1, false},
      {"an enabled rule", "0.0.0.0", 443, -1, true},
      {"the rule itself is left out", "0.0.0.0", 443, 1, false},
      {"another rule is not left out", "0.0.0.0", 443, 2, true},
      {"host text compared byte for byte", "0.0.0.0 ", 443, -1, false},
      {"other address text never collides", "127.0.0.1", 443, -1, false},
      {"ipv6 text", "::", 443, -1, true},
      {"other port", "::", 444, -1, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasEnabledListen(rules, c.host, c.port, c.skip), c.want);
  }
  EXPECT_FALSE(HasEnabledListen({}, "0.0.0.0", 80, -1));
}

}  // namespace
}  // namespace portvane::config

// The list command: the default store, the aligned table, JSON and its option.
#include <string>
#include <vector>

#include "e2e/rules_fixture.h"

namespace portvane::testing {
namespace {

const std::string kExampleTable = "ID" + sp(4) + "本地监听" + sp(10) + "远程目标" + sp(11) +
                                  "协议" + sp(7) + "状态\n" +
                                  "8080  0.0.0.0:8080  192.0.2.10:80  TCP/UDP  enabled\n";

// Three rules in stored (unsorted) order: a custom ID, a disabled IPv6 rule
// and a remote host holding characters that JSON escapes.
const std::string kMixedStore =
    R"({"version":1,"defaults":{"listen_host":"0.0.0.0","tcp":true,"udp":true,"log_level":"warn"},)"
    R"("rules":[)"
    R"({"id":"web","listen_host":"0.0.0.0","listen_port":8080,"remote_host":"192.0.2.10","remote_port":80,"tcp":true,"udp":true,"enabled":true},)"
    R"({"id":"22","listen_host":"::","listen_port":22,"remote_host":"2001:db8::1","remote_port":2222,"tcp":false,"udp":false,"enabled":false},)"
    R"({"id":"3","listen_host":"::1","listen_port":8080,"remote_host":"a<b>&c","remote_port":1,"tcp":true,"udp":true,"enabled":true}]})"
    "\n";

// Rows keep their stored order, IPv6 hosts are joined to the port without brackets (":::22"), and
// the host "a<b>&c" is printed raw. The remote column is sized by "2001:db8::1:2222", 16 plus 2
// gives 18.
const std::string kMixedTable =
    "ID" + sp(3) + "本地监听" + sp(10) + "远程目标" + sp(14) + "协议" + sp(7) + "状态\n" +  //
    "web  0.0.0.0:8080  192.0.2.10:80" + sp(5) + "TCP/UDP  enabled\n" + "22" + sp(3) + ":::22" +
    sp(9) + "2001:db8::1:2222  TCP/UDP  disabled\n" + "3" + sp(4) + "::1:8080" + sp(6) +
    "a<b>&c:1" + sp(10) + "TCP/UDP  enabled\n";

const std::string kMixedJson = R"([
  {
    "id": "web",
    "listen_host": "0.0.0.0",
    "listen_port": 8080,
    "remote_host": "192.0.2.10",
    "remote_port": 80,
    "tcp": true,
    "udp": true,
    "enabled": true
  },
  {
    "id": "22",
    "listen_host": "::",
    "listen_port": 22,
    "remote_host": "2001:db8::1",
    "remote_port": 2222,
    "tcp": false,
    "udp": false,
    "enabled": false
  },
  {
    "id": "3",
    "listen_host": "::1",
    "listen_port": 8080,
    "remote_host": "a\u003cb\u003e\u0026c",
    "remote_port": 1,
    "tcp": true,
    "udp": true,
    "enabled": true
  }
]
)";

class ListTest : public RulesE2E {};

// Even as a first run, list writes only the default store, with mode 0644. No config is rendered
// and systemctl is not called.
TEST_F(ListTest, FirstListCreatesTheDefaultStore) {
  RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "暂无转发规则。\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StoreText(), kDefaultStoreText);
  EXPECT_EQ(Mode("etc/realm/portvane.json"), 0644);
  EXPECT_FALSE(Exists("etc/realm/config.toml"));
  EXPECT_EQ(Calls("systemctl"), "");
}

TEST_F(ListTest, ExampleTableByteForByte) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kExampleTable);
  EXPECT_EQ(r.err, "");
}

TEST_F(ListTest, TableAndJsonOfMixedRules) {
  WriteFile("etc/realm/portvane.json", kMixedStore);
  // "ls" works as an alias of list.
  RunResult table = Run({"ls"});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, kMixedTable);
  RunResult json = Run({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, kMixedJson);
  // Listing never rewrites an existing store.
  EXPECT_EQ(StoreText(), kMixedStore);
}

// Options end at the first plain word or at "--", later words are ignored, and the last --json
// setting wins: "--json --json=0" gives the table.
TEST_F(ListTest, OptionWordsChooseTheForm) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  const std::string json = Run({"list", "--json"}).out;
  // This makes sure the JSON form differs from the table, so every case below can tell the two
  // forms apart.
  ASSERT_EQ(json.substr(0, 2), "[\n");
  struct Case {
    std::vector<std::string> args;
    bool as_json;
  };
  const Case kCases[] = {
      {{"list", "-json"}, true},
      {{"list", "--json=true"}, true},
      {{"list", "--json=1"}, true},
      {{"list", "--json=false"}, false},
      {{"list", "extra", "--json"}, false},
      {{"list", "--json", "extra"}, true},
      {{"list", "extra"}, false},
      {{"list", "--", "--json"}, false},
      {{"ls", "--json"}, true},
      {{"list", "--json", "--json=0"}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.as_json ? json : kExampleTable);
    EXPECT_EQ(r.err, "");
  }
}

// An empty rules array prints "[]", while a store with no rules key prints "null".
TEST_F(ListTest, JsonOfEmptyAndAbsentRuleLists) {
  EXPECT_EQ(Run({"list", "--json"}).out, "[]\n");
  WriteFile("etc/realm/portvane.json", R"({"version":1,"defaults":{"listen_host":"0.0.0.0"}})");
  RunResult r = Run({"list", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "null\n");
  // Without a rule list the table form has nothing to show.
  EXPECT_EQ(Run({"list"}).out, "暂无转发规则。\n");
}

TEST_F(ListTest, BadOptionsGiveTheUsageLineOnly) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  // Help flags, unknown flags, non-boolean or empty values and a third dash are all rejected with
  // only the usage line.
  for (const char* word : {"-h", "--help", "--all", "--json=yes", "---json", "-=1", "--json="}) {
    SCOPED_TRACE(word);
    RunResult r = Run({"list", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "错误：用法：portvane list [--json]\n");
  }
}

TEST_F(ListTest, UnreadableStoreIsReportedUnchanged) {
  // A number where a rule object belongs makes parsing fail. Only the prefix naming the store path
  // is compared, not the parser's own message.
  WriteFile("etc/realm/portvane.json", "{\"rules\": [1]}");
  RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string prefix = "错误：解析 " + Path("etc/realm/portvane.json") + " 失败：";
  EXPECT_EQ(r.err.substr(0, prefix.size()), prefix);
}

// Unlike install, listing an existing store needs no root.
TEST_F(ListTest, AnyUserMayListAnExistingStore) {
  Seed({MakeRule(8080, "192.0.2.10", 80)});
  RunOptions options;
  options.as_nobody = true;
  RunResult r = Run({"list"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kExampleTable);
}

}  // namespace
}  // namespace portvane::testing

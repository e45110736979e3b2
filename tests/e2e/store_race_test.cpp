// Races between a reader that creates the default store and a writer: the
// default store never replaces a store that another command saved.
#include <set>
#include <string>

#include "e2e/rules_fixture.h"
#include "support/fault_injection.h"

namespace portvane::testing {
namespace {

class StoreRaceTest : public RulesE2E {};

// list finds no store and writes the default one; an add saves its rule in
// the moment between list's look and list's publication (forced by holding
// list inside the fsync of its temporary file). The add's rule survives, and
// list shows it.
TEST_F(StoreRaceTest, DefaultStoreNeverReplacesASavedOne) {
  WriteFile("hold/.keep", "");
  SetEnv("LD_PRELOAD", PORTVANE_HOLD_FSYNC_SHIM);
  SetEnv("PORTVANE_TEST_HOLD_DIR", Path("hold"));
  SetEnv("PORTVANE_TEST_HOLD_NAME", "portvane.json");
  // The shim is loaded ahead of a sanitizer runtime in that build.
  SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  auto list = Start({"list"});
  UnsetEnv("LD_PRELOAD");
  UnsetEnv("PORTVANE_TEST_HOLD_DIR");
  UnsetEnv("PORTVANE_TEST_HOLD_NAME");
  ASSERT_TRUE(list->WaitUntil([&] { return Exists("hold/reached"); }))
      << "list ended before it wrote the default store: " << list->OutputSoFar(true);

  RunResult add = Run({"add", "80", "10.0.0.2", "443"});
  ASSERT_EQ(add.status, 0) << add.err;
  const std::string saved = StoreText();
  ASSERT_EQ(saved, StoreFor({MakeRule(80, "10.0.0.2", 443)}));

  WriteFile("hold/release", "");
  RunResult r = list->Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(StoreText(), saved);
  EXPECT_EQ(r.out,
            "ID  本地监听        远程目标          协议       状态\n"
            "80  0.0.0.0:80  10.0.0.2:443  TCP/UDP  enabled\n");
  // list's own temporary file went with its refused publication.
  EXPECT_EQ(DirNames(Path("etc/realm")),
            (std::set<std::string>{"config.toml", "portvane.json", "portvane.json.lock"}));
}

}  // namespace
}  // namespace portvane::testing

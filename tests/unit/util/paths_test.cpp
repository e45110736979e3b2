// The tool's locations resolved once from the environment.
#include "util/paths.h"

#include "support/scoped_env.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portvane::util {
namespace {

// The first four entries are assigned by index from each InstallationPaths case, so their order
// must match that test's env column.
const char* const kVars[] = {"PORTVANE_BIN_DIR",           "PORTVANE_REALM_BIN",
                             "PORTVANE_PORTVANE_BIN",      "PORTVANE_SERVICE_PATH",
                             "PORTVANE_ETC_DIR",           "PORTVANE_STORE_PATH",
                             "PORTVANE_RENDER_PATH",       "TMPDIR",
                             "PORTVANE_REALM_RELEASE_BASE"};

// Every variable the paths read starts unset and is restored afterwards.
class PathsTest : public ::testing::Test {
 protected:
  // Starting every variable unset keeps the host's environment out of the results; ScopedEnv
  // restores the old values after each test.
  void SetUp() override {
    for (const char* name : kVars) env_.Unset(name);
  }
  testing::ScopedEnv env_;
};

// bin_dir is kept exactly as given, while realm_bin and portvane_bin are joined onto it and
// cleaned unless their own variables are set, in which case those values are used verbatim; an
// empty value counts as unset.
TEST_F(PathsTest, InstallationPaths) {
  struct Case {
    const char* label;
    const char* env[4];  // values of kVars in order, nullptr: unset
    const char* bin_dir;
    const char* realm_bin;
    const char* portvane_bin;
    const char* service_path;
  };
  const Case kCases[] = {
      {"defaults",
       {nullptr, nullptr, nullptr, nullptr},
       "/usr/local/bin",
       "/usr/local/bin/realm",
       "/usr/local/bin/portvane",
       "/etc/systemd/system/realm.service"},
      {"empty counts as unset",
       {"", "", "", ""},
       "/usr/local/bin",
       "/usr/local/bin/realm",
       "/usr/local/bin/portvane",
       "/etc/systemd/system/realm.service"},
      {"bin dir with trailing slash",
       {"/opt/tools/", nullptr, nullptr, nullptr},
       "/opt/tools/",
       "/opt/tools/realm",
       "/opt/tools/portvane",
       "/etc/systemd/system/realm.service"},
      {"relative bin dir, cleaned when joined",
       {"bin//x/../", nullptr, nullptr, nullptr},
       "bin//x/../",
       "bin/realm",
       "bin/portvane",
       "/etc/systemd/system/realm.service"},
      {"own variables used verbatim",
       {"/opt/tools", "rel/realm/", "/x//portvane", "unit.service"},
       "/opt/tools",
       "rel/realm/",
       "/x//portvane",
       "unit.service"},
      {"realm bin set, portvane bin still from bin dir",
       {"/opt/tools", "/srv/realm", nullptr, nullptr},
       "/opt/tools",
       "/srv/realm",
       "/opt/tools/portvane",
       "/etc/systemd/system/realm.service"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Assign with nullptr unsets the variable, and each case sets all four, so nothing carries
    // over from the case before.
    for (size_t i = 0; i < 4; ++i) env_.Assign(kVars[i], c.env[i]);
    // FromEnvironment reads the variables when it is called, so each case builds a fresh Paths.
    const Paths p = Paths::FromEnvironment();
    EXPECT_EQ(p.bin_dir, c.bin_dir);
    EXPECT_EQ(p.realm_bin, c.realm_bin);
    EXPECT_EQ(p.portvane_bin, c.portvane_bin);
    EXPECT_EQ(p.service, c.service_path);
  }
}

// etc_dir is kept verbatim while store and render are joined onto it and cleaned, e.g.
// "/srv//realm/./a/../" gives "/srv/realm/portvane.json"; STORE_PATH and RENDER_PATH override the
// two files unchanged.
TEST_F(PathsTest, StorePaths) {
  struct Case {
    const char* name;
    const char* etc;  // nullptr: unset
    const char* store;
    const char* render;
    std::string want_etc, want_store, want_render;
  };
  const Case kCases[] = {
      {"defaults", nullptr, nullptr, nullptr, "/etc/realm", "/etc/realm/portvane.json",
       "/etc/realm/config.toml"},
      {"empty counts as unset", "", "", "", "/etc/realm", "/etc/realm/portvane.json",
       "/etc/realm/config.toml"},
      {"etc dir moves both files", "/tmp/x", nullptr, nullptr, "/tmp/x", "/tmp/x/portvane.json",
       "/tmp/x/config.toml"},
      {"joined paths are cleaned", "/srv//realm/./a/../", nullptr, nullptr, "/srv//realm/./a/../",
       "/srv/realm/portvane.json", "/srv/realm/config.toml"},
      {"relative etc dir", "conf/", nullptr, nullptr, "conf/", "conf/portvane.json",
       "conf/config.toml"},
      {"file overrides are used unchanged", "/tmp/x", "/a//b/../s.json", "rel/./c.toml", "/tmp/x",
       "/a//b/../s.json", "rel/./c.toml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env_.Assign("PORTVANE_ETC_DIR", c.etc);
    env_.Assign("PORTVANE_STORE_PATH", c.store);
    env_.Assign("PORTVANE_RENDER_PATH", c.render);
    const Paths p = Paths::FromEnvironment();
    EXPECT_EQ(p.etc_dir, c.want_etc);
    EXPECT_EQ(p.store, c.want_store);
    EXPECT_EQ(p.render, c.want_render);
  }
}

// With nothing set, the scratch directory is /tmp, the release base is empty and the systemd
// marker has a fixed path; the marker does not come from any variable in kVars.
TEST_F(PathsTest, ScratchAndReleaseBase) {
  Paths p = Paths::FromEnvironment();
  EXPECT_EQ(p.tmp_dir, "/tmp");
  EXPECT_EQ(p.release_base, "");  // the download then uses the base fixed at build time
  EXPECT_EQ(p.systemd_marker, "/run/systemd/system");
  env_.Set("TMPDIR", "/var/tmp/x");
  env_.Set("PORTVANE_REALM_RELEASE_BASE", "https://mirror.example/realm");
  // Building Paths again picks up TMPDIR and the release base just set, both used unchanged.
  p = Paths::FromEnvironment();
  EXPECT_EQ(p.tmp_dir, "/var/tmp/x");
  EXPECT_EQ(p.release_base, "https://mirror.example/realm");
}

}  // namespace
}  // namespace portvane::util

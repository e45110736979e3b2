// Tests of the installation paths resolved from the environment.
#include "realm/paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace portvane::realm {
namespace {

// The order here must match Case::env in the test below, because env[i] is written to
// kPathVars[i]; SetUp saves all four and TearDown restores them, so the test never leaks into the
// runner's environment.
const char* const kPathVars[] = {"PORTVANE_BIN_DIR", "PORTVANE_REALM_BIN", "PORTVANE_PORTVANE_BIN",
                                 "PORTVANE_SERVICE_PATH"};

// Saves the variables the paths read and restores them afterwards.
class PathsTest : public ::testing::Test {
 protected:
  // Records each variable before the test changes it; nullopt marks one that was unset, so
  // TearDown can tell an unset variable from one set to an empty string.
  void SetUp() override {
    for (const char* name : kPathVars) {
      const char* value = std::getenv(name);
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Restores by index, relying on saved_ having been filled in kPathVars order; a variable that
  // was unset before the test is unset again rather than left holding a test value.
  void TearDown() override {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        setenv(kPathVars[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kPathVars[i]);
      }
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(PathsTest, ResolvedFromTheEnvironment) {
  struct Case {
    const char* label;
    const char* env[4];  // values of kPathVars in order, nullptr: unset
    const char* bin_dir;
    const char* realm_bin;
    const char* portvane_bin;
    const char* service_path;
  };
  // Empty strings behave like unset variables. The own variables override only their own path and
  // come back verbatim, as "/x//portvane" shows, while joined paths are normalised: bin dir
  // "bin//x/../" gives "bin/realm".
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
    // Every case writes all four variables, setting or clearing each, so no value from the
    // previous case survives.
    for (size_t i = 0; i < 4; ++i) {
      if (c.env[i]) {
        setenv(kPathVars[i], c.env[i], 1);
      } else {
        unsetenv(kPathVars[i]);
      }
    }
    // The getters are called after the environment changes in every case within one process, so
    // they must read the variables at call time.
    EXPECT_EQ(BinDir(), c.bin_dir);
    EXPECT_EQ(RealmBin(), c.realm_bin);
    EXPECT_EQ(PortvaneBin(), c.portvane_bin);
    EXPECT_EQ(ServicePath(), c.service_path);
  }
}

}  // namespace
}  // namespace portvane::realm

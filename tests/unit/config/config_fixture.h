// A temporary directory with the store's paths pointed into it, and the
// shared file helpers, for the config tests.
#pragma once

#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "util/paths.h"

namespace portvane::config::testing {

// The store a first run creates, byte for byte, with its final line feed.
inline constexpr std::string_view kDefaultStore =
    "{\n"
    "  \"version\": 1,\n"
    "  \"defaults\": {\n"
    "    \"listen_host\": \"0.0.0.0\",\n"
    "    \"tcp\": true,\n"
    "    \"udp\": true,\n"
    "    \"log_level\": \"warn\"\n"
    "  },\n"
    "  \"rules\": []\n"
    "}\n";

using portvane::testing::listDir;
using portvane::testing::modeOf;
using portvane::testing::readFile;
using portvane::testing::ScopedUmask;
using portvane::testing::writeFile;

// Each test gets a fresh directory; paths_ puts the configuration directory
// at <root>/etc/realm (not created) with the store and realm's configuration
// in it.
class TempRootTest : public portvane::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetEtcDir(Path("etc/realm"));
  }

  // The configuration directory with both files inside it.
  void SetEtcDir(const std::string& dir) {
    paths_.etc_dir = dir;
    paths_.store = dir + "/portvane.json";
    paths_.render = dir + "/config.toml";
  }

  std::string StoreFile() const { return Path("etc/realm/portvane.json"); }
  std::string RenderFile() const { return Path("etc/realm/config.toml"); }

  util::Paths paths_;
};

}  // namespace portvane::config::testing

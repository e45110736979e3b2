// The commands run in-process: a temporary directory for every path, a
// recording runner in place of systemctl and ss, and root's user id, so no
// test here needs root or touches the host.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/recording_runner.h"
#include "support/temp_dir.h"
#include "util/context.h"
#include "util/io.h"
#include "util/paths.h"

namespace portvane::cli::testing {

class CommandTest : public portvane::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    paths_.etc_dir = Path("etc/realm");
    paths_.store = Path("etc/realm/portvane.json");
    paths_.render = Path("etc/realm/config.toml");
    paths_.bin_dir = Path("bin");
    paths_.realm_bin = Path("bin/realm");
    paths_.portvane_bin = Path("bin/portvane");
    paths_.service = Path("realm.service");
    paths_.tmp_dir = Path("tmp");
    // An idle host with systemd: systemctl answers, ss lists nothing.
    runner_.Install("systemctl");
    runner_.Install("ss");
  }
  std::string Read(std::string_view rel) const { return portvane::testing::readFile(Path(rel)); }
  void Write(std::string_view rel, std::string_view text) {
    portvane::testing::writeFile(Path(rel), text);
  }
  util::Context Ctx(uid_t euid = 0) { return util::Context{paths_, runner_, notices_, euid}; }

  util::Paths paths_;
  portvane::testing::RecordingRunner runner_;
  util::StringWriter notices_;
};

}  // namespace portvane::cli::testing

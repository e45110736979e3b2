// The commands run in-process: a temporary directory for every path, a
// recording runner in place of systemctl and ss, and root's user id, so no
// test here needs root or touches the host.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/recording_runner.h"
#include "util/context.h"
#include "util/io.h"
#include "util/paths.h"

namespace portvane::cli::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portvane-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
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
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string Read(std::string_view rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Write(std::string_view rel, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << text;
  }
  util::Context Ctx(uid_t euid = 0) { return util::Context{paths_, runner_, notices_, euid}; }

  std::string root_;
  util::Paths paths_;
  portvane::testing::RecordingRunner runner_;
  util::StringWriter notices_;
};

}  // namespace portvane::cli::testing

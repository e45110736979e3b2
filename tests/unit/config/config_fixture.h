// A temporary directory with the store's path variables pointed into it, and
// small file helpers for the config tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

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

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::string& path, std::string_view text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Permission bits, or -1 when nothing is there.
inline int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets the umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Each test gets a fresh directory; paths_ puts the configuration directory
// at <root>/etc/realm (not created) with the store and realm's configuration
// in it.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portvane-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    SetEtcDir(Path("etc/realm"));
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The configuration directory with both files inside it.
  void SetEtcDir(const std::string& dir) {
    paths_.etc_dir = dir;
    paths_.store = dir + "/portvane.json";
    paths_.render = dir + "/config.toml";
  }

  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string StoreFile() const { return Path("etc/realm/portvane.json"); }
  std::string RenderFile() const { return Path("etc/realm/config.toml"); }

  std::string root_;
  util::Paths paths_;
};

}  // namespace portvane::config::testing

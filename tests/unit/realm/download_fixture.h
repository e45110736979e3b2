// Fixture for the realm download tests: a temporary root, a local HTTPS
// mirror of the release area, paths into the root, and the SSL_CERT_FILE and
// proxy variables (read by the HTTPS client itself) under the test's control.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "realm/assets.h"
#include "realm/download.h"
#include "support/archive_builder.h"
#include "support/https_server.h"
#include "support/scoped_env.h"
#include "util/paths.h"
#include "util/process_runner.h"

namespace portvane::realm {

// An installable realm: a shell script, so that the version check can run it.
inline std::string RealmScript(const std::string& marker = "new") {
  return "#!/bin/sh\necho realm 2.9.4 " + marker + "\n";
}

inline std::string GoodArchive(const std::string& marker = "new") {
  return testing::ArchiveBuilder().File("realm", RealmScript(marker)).TarGz();
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/portvane-download-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/bin");
    server_ = std::make_unique<testing::HttpsServer>(root_ + "/https");
    auto assets = RealmAssetCandidates(BuildArch());
    ASSERT_TRUE(assets.has_value());
    assets_ = *assets;

    paths_.release_base = server_->BaseUrl() + "/mirror";
    paths_.bin_dir = root_ + "/bin";
    paths_.realm_bin = root_ + "/bin/realm";
    paths_.tmp_dir = root_ + "/tmp";
    SetEnv("SSL_CERT_FILE", server_->CaFile());
    // Nothing from the host may steer these requests elsewhere.
    for (const char* name : {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "http_proxy",
                             "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      UnsetEnv(name);
    }
  }

  void TearDown() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void SetEnv(const std::string& name, const std::string& value) { env_.Set(name, value); }
  void UnsetEnv(const std::string& name) { env_.Unset(name); }

  // The download as the commands run it, with this fixture's paths.
  util::Result<> Install(util::Writer* progress = nullptr) {
    return InstallOrUpdateRealm(paths_, runner_, progress);
  }

  testing::HttpsServer& server() { return *server_; }
  const std::vector<std::string>& assets() const { return assets_; }
  const std::string& root() const { return root_; }
  std::string Bin() const { return root_ + "/bin/realm"; }

  // Where the mirror serves asset i.
  std::string AssetPath(size_t i) const {
    return "/mirror/releases/download/v2.9.4/" + assets_.at(i);
  }
  // The download's error when every asset failed for the same `reason`.
  std::string EveryAssetFailed(const std::string& reason) const {
    std::string text = "下载 realm v2.9.4 失败：";
    for (size_t i = 0; i < assets_.size(); ++i) {
      if (i > 0) text += "; ";
      text += assets_[i] + ": " + reason;
    }
    return text;
  }
  void ServeEveryAsset(const std::string& archive) {
    for (size_t i = 0; i < assets_.size(); ++i) server_->ServeBytes(AssetPath(i), archive);
  }
  std::vector<std::string> AllAssetPaths() const {
    std::vector<std::string> paths;
    for (size_t i = 0; i < assets_.size(); ++i) paths.push_back(AssetPath(i));
    return paths;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
  }
  static int Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
  }
  static bool IsRegular(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // No download directory in TMPDIR and no temporary installation file next
  // to the target, whatever the outcome.
  void ExpectNoLeftovers(const std::string& bin_dir = "") {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/tmp", ec)) {
      ADD_FAILURE() << "left in TMPDIR: " << entry.path();
    }
    const std::string dir = bin_dir.empty() ? root_ + "/bin" : bin_dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
        ADD_FAILURE() << "temporary file left: " << entry.path();
      }
    }
  }

 private:
  std::string root_;

 protected:
  util::Paths paths_;
  util::ProcessRunner runner_;

 private:
  std::unique_ptr<testing::HttpsServer> server_;
  std::vector<std::string> assets_;
  testing::ScopedEnv env_;
};

}  // namespace portvane::realm

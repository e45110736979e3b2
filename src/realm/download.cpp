// Release settings, the asset loop and the version check of the installed
// realm.
#include "realm/download.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "realm/assets.h"
#include "realm/download_internal.h"

#ifndef PORTVANE_REALM_RELEASE_BASE
#error "PORTVANE_REALM_RELEASE_BASE must be defined by the build"
#endif

namespace portvane::realm {

namespace {

constexpr std::string_view kBuildReleaseBase = PORTVANE_REALM_RELEASE_BASE;

constexpr bool startsWithHttps(std::string_view s) {
  constexpr std::string_view kScheme = "https://";
  if (s.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

static_assert(startsWithHttps(kBuildReleaseBase),
              "PORTVANE_REALM_RELEASE_BASE must be an https address");
static_assert(!kBuildReleaseBase.ends_with('/'),
              "PORTVANE_REALM_RELEASE_BASE must not end in a slash");

}  // namespace

std::string RealmReleaseBase(const util::Paths& paths) {
  if (!paths.release_base.empty()) return paths.release_base;
  return std::string(kBuildReleaseBase);
}

util::Result<> checkReleaseBase(std::string_view base) {
  if (startsWithHttps(base)) return {};
  return util::Fail(fmt::format("PORTVANE_REALM_RELEASE_BASE 必须是 https 地址：{}", base));
}

bool RealmExists(const std::string& realm_bin) {
  struct stat st;
  if (stat(realm_bin.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

util::Result<> verifyRealm(util::Runner& runner, const std::string& realm_bin,
                           std::chrono::milliseconds limit) {
  // Older realm builds lack --version; -h still shows that the file runs on
  // this host. The printed version is not compared with the release. A file
  // that starts a relay or waits on input instead of answering is stopped:
  // an installation must not hang on what it downloaded.
  if (runner.Run(realm_bin, {"--version"}, limit).ok()) return {};
  if (runner.Run(realm_bin, {"-h"}, limit).ok()) return {};
  return util::Fail("realm 已安装，但执行版本检查失败");
}

util::Result<> InstallOrUpdateRealm(const util::Paths& paths, util::Runner& runner,
                                    util::Writer* progress) {
  auto assets = RealmAssetCandidates(BuildArch());
  if (!assets) return util::Fail(assets.error());
  const std::string base = RealmReleaseBase(paths);
  if (auto checked = checkReleaseBase(base); !checked) return checked;
  // A run killed by SIGKILL had no chance to clean up after itself.
  removeStaleDownloadDirs(paths.tmp_dir);

  const InstallTarget target{paths.realm_bin, paths.bin_dir, paths.tmp_dir};
  ProgressLine line(progress);
  std::string records;
  for (const std::string& asset : *assets) {
    const std::string url = base + fmt::format("/releases/download/{}/{}", RealmVersion(), asset);
    auto installed = downloadExtractInstall(url, target, &line);
    line.Clear();
    if (installed) return verifyRealm(runner, paths.realm_bin);
    if (!records.empty()) records += "; ";
    records += fmt::format("{}: {}", asset, installed.error().text());
  }
  return util::Fail(fmt::format("下载 realm {} 失败：{}", RealmVersion(), records));
}

}  // namespace portvane::realm

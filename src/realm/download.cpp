// Release settings, the asset loop and the version check of the installed
// realm.
#include "realm/download.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "realm/download_internal.h"
#include "realm/paths.h"
#include "util/arch.h"
#include "util/exec.h"
#include "util/path.h"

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

std::string RealmReleaseBase() {
  return util::EnvOr("PORTVANE_REALM_RELEASE_BASE", kBuildReleaseBase);
}

util::Result<> checkReleaseBase(std::string_view base) {
  if (startsWithHttps(base)) return {};
  return util::Fail(fmt::format("PORTVANE_REALM_RELEASE_BASE 必须是 https 地址：{}", base));
}

bool RealmExists() {
  struct stat st;
  if (stat(RealmBin().c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

util::Result<> verifyRealm() {
  // Older realm builds lack --version; -h still shows that the file runs on
  // this host. The printed version is not compared with the release.
  if (!util::RunCommand(RealmBin(), {"--version"}).error) return {};
  if (!util::RunCommand(RealmBin(), {"-h"}).error) return {};
  return util::Fail("realm 已安装，但执行版本检查失败");
}

util::Result<> InstallOrUpdateRealm(util::Writer* progress) {
  auto assets = util::RealmAssetCandidates(util::BuildArch());
  if (!assets) return util::Fail(assets.error());
  const std::string base = RealmReleaseBase();
  if (auto checked = checkReleaseBase(base); !checked) return checked;

  ProgressLine line(progress);
  std::string records;
  for (const std::string& asset : *assets) {
    const std::string url = base + fmt::format("/releases/download/{}/{}", RealmVersion(), asset);
    auto installed = downloadExtractInstall(url, &line);
    line.Clear();
    if (installed) return verifyRealm();
    if (!records.empty()) records += "; ";
    records += fmt::format("{}: {}", asset, installed.error().text());
  }
  return util::Fail(fmt::format("下载 realm {} 失败：{}", RealmVersion(), records));
}

}  // namespace portvane::realm

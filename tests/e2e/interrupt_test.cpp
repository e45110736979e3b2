// SIGINT, SIGTERM or SIGHUP in the middle of a download, the installation of
// the executable or a save: the run removes its temporary directory and
// files and ends with 128 + the signal; nothing it replaces is touched.
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "e2e/service_fixture.h"
#include "support/fault_injection.h"

namespace portvane::testing {
namespace {

class InterruptTest : public ReleaseE2E {
 protected:
  void SetUp() override {
    ReleaseE2E::SetUp();
    WriteFile("bin/realm", kOldRealm, 0755);
    // The lock file of earlier runs, as on any host in use.
    WriteFile("etc/realm/portvane.json.lock", "", 0600);
  }
  void TearDown() override {
    Release();
    ReleaseE2E::TearDown();
  }

  // Serves the first asset from `file`, stopping after `stall_at` bytes
  // until Release(): the download is then caught in the middle of the body.
  void ServeStalled(const std::string& file, uint64_t stall_at) {
    const uint64_t size = std::filesystem::file_size(file);
    const int generation = ++stalls_;
    server().ServeGenerated(
        AssetPath(Assets().at(0)), size,
        [this, file, stall_at, generation](uint64_t offset, std::span<char> piece) {
          if (offset >= stall_at) {
            std::unique_lock lock(mu_);
            released_cv_.wait(lock, [&] { return released_ >= generation; });
          }
          std::ifstream in(file, std::ios::binary);
          in.seekg(static_cast<std::streamoff>(offset));
          in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = stalls_;
    released_cv_.notify_all();
  }
  // Holds the next run inside the fsync of a temporary file named `name`...
  void HoldAtFsync(const std::string& name) {
    WriteFile("hold/.keep", "");
    SetEnv("LD_PRELOAD", PORTVANE_HOLD_FSYNC_SHIM);
    SetEnv("PORTVANE_TEST_HOLD_DIR", Path("hold"));
    SetEnv("PORTVANE_TEST_HOLD_NAME", name);
    SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  }

  static constexpr const char* kOldRealm = "#!/bin/sh\necho realm old\n";

 private:
  std::mutex mu_;
  std::condition_variable released_cv_;
  int stalls_ = 0;    // stalled routes served so far
  int released_ = 0;  // the stalls up to this one go on
};

TEST_F(InterruptTest, SignalsLeaveNothingBehind) {
  // realm comes first and large, so that the extracted file exists, partly
  // written, when the signal arrives.
  const std::string archive = Path("large.tar.gz");
  ArchiveBuilder().Filler("realm", 4ull << 20).WriteTarGz(archive);

  struct Phase {
    const char* label;
    std::vector<std::string> args;
    std::function<bool()> reached;
  };
  const std::vector<Phase> kPhases = {
      {"download",
       {"update"},
       [this] {
         for (const auto& name : DirNames(Path("tmp"))) {
           if (name.starts_with("portvane-realm-") && Exists("tmp/" + name + "/realm")) {
             return true;
           }
         }
         return false;
       }},
      {"installation of the executable", {"update"}, [this] { return Exists("hold/reached"); }},
      {"save", {"disable", "80"}, [this] { return Exists("hold/reached"); }},
  };
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (const auto& phase : kPhases) {
      SCOPED_TRACE(std::string(phase.label) + ", signal " + std::to_string(sig));
      std::filesystem::remove_all(Path("hold"));
      WriteFile("etc/realm/portvane.json", StoreJson({RuleJson(80, true)}));
      const std::string store = StoreText();
      if (phase.label == std::string("download")) {
        ServeStalled(archive, 1 << 20);
      } else {
        ServeRealm();
        HoldAtFsync(phase.label == std::string("save") ? "portvane.json" : "realm");
      }
      auto run = Start(phase.args);
      UnsetEnv("LD_PRELOAD");
      ASSERT_TRUE(run->WaitUntil(phase.reached)) << run->OutputSoFar(true);
      run->Signal(sig);
      RunResult r = run->Wait();
      Release();
      EXPECT_EQ(r.status, 128 + sig);
      EXPECT_EQ(DirNames(Path("tmp")), std::set<std::string>{});
      EXPECT_EQ(DirNames(Path("bin")), std::set<std::string>{"realm"});
      EXPECT_EQ(ReadFile("bin/realm"), kOldRealm);
      const std::set<std::string> store_dir = {"portvane.json", "portvane.json.lock"};
      EXPECT_EQ(DirNames(Path("etc/realm")), store_dir);
      EXPECT_EQ(StoreText(), store);
    }
  }
}

}  // namespace
}  // namespace portvane::testing

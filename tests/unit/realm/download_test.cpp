// Download, extraction and installation of realm against a local HTTPS
// mirror: which asset wins, what each kind of bad answer reports, and that
// nothing temporary survives while RealmBin stays whole.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "support/masked_numbers.h"
#include "unit/realm/download_fixture.h"
#include "util/io.h"

namespace portvane::realm {
namespace {

using testing::ArchiveBuilder;
using testing::HttpsServer;

// A failing version check: the script exits non-zero for every argument
// except the ones listed.
std::string ScriptAccepting(const std::string& accepted) {
  std::string body = "#!/bin/sh\n";
  if (!accepted.empty()) body += "[ \"$1\" = \"" + accepted + "\" ] && exit 0\n";
  return body + "exit 3\n";
}

TEST_F(DownloadTest, InstallsFirstAssetAndSendsOnlyDefaultHeaders) {
  server().ServeBytes(AssetPath(0), GoodArchive());

  auto got = InstallOrUpdateRealm();
  ASSERT_TRUE(got.has_value()) << got.error().text();

  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  EXPECT_EQ(Mode(Bin()), 0755);
  EXPECT_TRUE(RealmExists());
  auto requests = server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, AssetPath(0));
  // No credentials and no headers of our own: only what the client sends by
  // itself.
  for (const auto& [name, value] : requests[0].headers) {
    EXPECT_TRUE(name == "host" || name == "accept" || name == "user-agent") << name;
  }
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, NotFoundFirstAssetFallsBackSilently) {
  server().ServeStatus(AssetPath(0), 404);
  server().ServeBytes(AssetPath(1), GoodArchive("second"));

  auto got = InstallOrUpdateRealm();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript("second"));
  EXPECT_EQ((std::vector<std::string>{AssetPath(0), AssetPath(1)}), server().RequestedPaths());
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, EveryAssetMissingListsEachInOrder) {
  WriteFile(Bin(), "old", 0755);
  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());

  std::string want = "下载 realm v2.9.4 失败：";
  for (size_t i = 0; i < assets().size(); ++i) {
    if (i > 0) want += "; ";
    want += assets()[i] + ": HTTP 404";
  }
  EXPECT_EQ(got.error().text(), want);
  if (util::BuildArch() == "amd64") {
    EXPECT_EQ(got.error().text(),
              "下载 realm v2.9.4 失败：realm-x86_64-unknown-linux-gnu.tar.gz: HTTP 404; "
              "realm-x86_64-unknown-linux-musl.tar.gz: HTTP 404");
  }
  EXPECT_EQ(got.error().cause(), nullptr);
  EXPECT_EQ(server().RequestedPaths(), AllAssetPaths());
  EXPECT_EQ(ReadFile(Bin()), "old");
  ExpectNoLeftovers();
}

// Answers that install: the archive's shape and the road to it.
TEST_F(DownloadTest, AcceptedArchivesAndRoutes) {
  struct Case {
    const char* name;
    std::function<void(HttpsServer&, const std::string& path)> serve;
    std::string want;  // content of RealmBin afterwards
  };
  const Case kCases[] = {
      {"realm in a subdirectory",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .Dir("realm-x86_64/")
                             .File("realm-x86_64/README", "read me\n", 0644)
                             .File("realm-x86_64/realm", RealmScript("sub"))
                             .TarGz());
       },
       RealmScript("sub")},
      {"dot slash name",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder().File("./realm", RealmScript("dot")).TarGz());
       },
       RealmScript("dot")},
      {"directory named realm before the file",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .Dir("realm/")
                             .File("realm/realm.sig", "sig", 0644)
                             .File("Realm", "wrong case", 0755)
                             .File("bin/realm", RealmScript("file"))
                             .TarGz());
       },
       RealmScript("file")},
      {"first of two realm entries",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .File("a/realm", RealmScript("first"))
                             .File("b/realm", RealmScript("second"))
                             .TarGz());
       },
       RealmScript("first")},
      {"link named realm passed over for the file",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .Symlink("realm", "/bin/sh")
                             .File("x/realm", RealmScript("after link"))
                             .TarGz());
       },
       RealmScript("after link")},
      {"realm after a large entry",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .Filler("filler.bin", 3 << 20)
                             .File("realm", RealmScript("late"))
                             .TarGz());
       },
       RealmScript("late")},
      {"three redirects",
       [](HttpsServer& s, const std::string& p) {
         s.ServeRedirectChain(p, 3, "/objects/realm.tar.gz");
         s.ServeBytes("/objects/realm.tar.gz", GoodArchive("redirected"));
       },
       RealmScript("redirected")},
      {"nine redirects",
       [](HttpsServer& s, const std::string& p) {
         s.ServeRedirectChain(p, 9, "/objects/realm.tar.gz");
         s.ServeBytes("/objects/realm.tar.gz", GoodArchive("nine"));
       },
       RealmScript("nine")},
      {"status 203",
       [](HttpsServer& s, const std::string& p) { s.ServeBytes(p, GoodArchive("203"), 203); },
       RealmScript("203")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(Bin(), "old", 0700);
    c.serve(server(), AssetPath(0));

    auto got = InstallOrUpdateRealm();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(ReadFile(Bin()), c.want);
    EXPECT_EQ(Mode(Bin()), 0755);
    EXPECT_TRUE(IsRegular(Bin()));
    ExpectNoLeftovers();
  }
}

// Answers that fail the first asset (the second is missing): the record
// names the asset and the cause, RealmBin keeps its old content.
TEST_F(DownloadTest, RejectedAnswersKeepTheOldRealm) {
  struct Case {
    const char* name;
    std::function<void(HttpsServer&, const std::string& path)> serve;
    std::string want;  // the first record's cause, exactly or (contains) in part
    bool contains;
  };
  const std::string gz =
      ArchiveBuilder().Filler("filler.bin", 256 << 10).File("realm", RealmScript()).TarGz();
  std::string deflate_damaged = gz;
  for (size_t i = 100; i < 400; ++i) deflate_damaged[i] = static_cast<char>(~deflate_damaged[i]);
  std::string tar = ArchiveBuilder().File("junk", "x", 0644).File("realm", RealmScript()).Tar();
  // The second header (after the first header and its one data block): its
  // mode field no longer matches the header's checksum.
  tar[1024 + 100] = 'Z';
  const Case kCases[] = {
      {"server error", [](HttpsServer& s, const std::string& p) { s.ServeStatus(p, 500); },
       "HTTP 500", false},
      {"HTML page with status 200",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, "<html><body>rate limited</body></html>\n", 200, "text/html");
       },
       "not in gzip format", false},
      {"bare tar",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder().File("realm", RealmScript()).Tar());
       },
       "not in gzip format", false},
      {"empty body", [](HttpsServer& s, const std::string& p) { s.ServeBytes(p, ""); },
       "not in gzip format", false},
      {"damaged compressed data",
       [&](HttpsServer& s, const std::string& p) { s.ServeBytes(p, deflate_damaged); },
       "gzip decompression failed", true},
      {"damaged tar header",
       [&](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder::GzipBytes(tar));
       },
       "Damaged tar archive", true},
      {"body cut off mid-stream",
       [&](HttpsServer& s, const std::string& p) { s.ServeTruncated(p, gz, gz.size() / 2); },
       "Transferred a partial file", true},
      {"no realm entry",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .File("realm.sig", "sig", 0644)
                             .File("Realm", "x")
                             .File("realm-x86_64/realmd", "x")
                             .TarGz());
       },
       "压缩包里未找到 realm 二进制", false},
      {"only a directory named realm",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder().Dir("realm/").Dir("x/realm").TarGz());
       },
       "压缩包里未找到 realm 二进制", false},
      {"only links named realm",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .File("other", RealmScript())
                             .Symlink("realm", "other")
                             .Hardlink("x/realm", "other")
                             .TarGz());
       },
       "压缩包里未找到 realm 二进制", false},
      {"ten redirects",
       [](HttpsServer& s, const std::string& p) {
         s.ServeRedirectChain(p, 10, "/objects/realm.tar.gz");
         s.ServeBytes("/objects/realm.tar.gz", GoodArchive());
       },
       "Maximum (9) redirects followed", true},
      {"redirect to plain http",
       [](HttpsServer& s, const std::string& p) {
         s.ServeRedirect(p, "http://127.0.0.1:" + std::to_string(s.port()) + "/plain.tar.gz");
         s.ServeBytes("/plain.tar.gz", GoodArchive());
       },
       "Protocol \"http\" not supported", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(Bin(), "old", 0700);
    server().ClearLog();
    c.serve(server(), AssetPath(0));

    auto got = InstallOrUpdateRealm();
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text();
    const std::string head = "下载 realm v2.9.4 失败：" + assets()[0] + ": ";
    std::string tail;
    for (size_t i = 1; i < assets().size(); ++i) tail += "; " + assets()[i] + ": HTTP 404";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    const std::string cause = text.substr(head.size(), text.size() - head.size() - tail.size());
    if (c.contains) {
      EXPECT_NE(cause.find(c.want), std::string::npos) << cause;
    } else {
      EXPECT_EQ(cause, c.want);
    }
    EXPECT_EQ(ReadFile(Bin()), "old");
    EXPECT_EQ(Mode(Bin()), 0700);
    // The plain http address is refused before any connection is made.
    for (const auto& path : server().RequestedPaths()) EXPECT_NE(path, "/plain.tar.gz");
    ExpectNoLeftovers();
  }
}

TEST_F(DownloadTest, VersionCheckFallsBackToHelp) {
  server().ServeBytes(AssetPath(0), ArchiveBuilder().File("realm", ScriptAccepting("-h")).TarGz());
  auto got = InstallOrUpdateRealm();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), ScriptAccepting("-h"));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, FailedVersionCheckStopsAndKeepsTheNewFile) {
  server().ServeBytes(AssetPath(0), ArchiveBuilder().File("realm", ScriptAccepting("")).TarGz());
  server().ServeBytes(AssetPath(1), GoodArchive("never"));
  WriteFile(Bin(), "old", 0755);

  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "realm 已安装，但执行版本检查失败");
  // The next asset is not tried, and nothing is rolled back.
  EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{AssetPath(0)});
  EXPECT_EQ(ReadFile(Bin()), ScriptAccepting(""));
  EXPECT_EQ(Mode(Bin()), 0755);
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, RealmBinInMissingDirectoryFailsEveryAssetButMakesBinDir) {
  for (size_t i = 0; i < assets().size(); ++i) server().ServeBytes(AssetPath(i), GoodArchive());
  const std::string bin_dir = root() + "/made/bin";
  const std::string missing = root() + "/missing";
  SetEnv("PORTVANE_BIN_DIR", bin_dir);
  SetEnv("PORTVANE_REALM_BIN", missing + "/realm");

  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());
  std::string want = "下载 realm v2.9.4 失败：";
  for (size_t i = 0; i < assets().size(); ++i) {
    if (i > 0) want += "; ";
    want += assets()[i] + ": open " + missing + "/realm.tmp.#: No such file or directory";
  }
  EXPECT_EQ(testing::MaskRandomNumbers(got.error().text(), ".tmp."), want);
  EXPECT_EQ(server().RequestedPaths(), AllAssetPaths());
  struct stat st;
  ASSERT_EQ(stat(bin_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(missing));
  ExpectNoLeftovers(bin_dir);
}

TEST_F(DownloadTest, DirectoryAtRealmBinFailsTheRenameAndLeavesNoTemporaryFile) {
  for (size_t i = 0; i < assets().size(); ++i) server().ServeBytes(AssetPath(i), GoodArchive());
  std::filesystem::create_directories(Bin() + "/keep");
  EXPECT_FALSE(RealmExists());

  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());
  const std::string bin = root() + "/bin";
  std::string want = "下载 realm v2.9.4 失败：";
  for (size_t i = 0; i < assets().size(); ++i) {
    if (i > 0) want += "; ";
    want += assets()[i] + ": rename " + bin + "/realm.tmp.# " + bin + "/realm: Is a directory";
  }
  EXPECT_EQ(testing::MaskRandomNumbers(got.error().text(), ".tmp."), want);
  EXPECT_TRUE(std::filesystem::is_directory(Bin() + "/keep"));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, MissingTmpDirFailsAfterTheResponse) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  server().ServeStatus(AssetPath(1), 404);
  const std::string tmp = root() + "/no-such-tmp";
  SetEnv("TMPDIR", tmp);

  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());
  // The other assets' failures follow.
  const std::string want = "下载 realm v2.9.4 失败：" + assets()[0] + ": mkdir " + tmp +
                           "/portvane-realm-#: No such file or directory; ";
  EXPECT_TRUE(testing::MaskRandomNumbers(got.error().text(), "/portvane-realm-").starts_with(want))
      << got.error().text();
  EXPECT_EQ(server().RequestedPaths(), AllAssetPaths());
  EXPECT_FALSE(std::filesystem::exists(Bin()));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ReleaseBaseMustBeHttps) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  const std::string host = "127.0.0.1:" + std::to_string(server().port());
  const std::string kRefused[] = {"http://" + host + "/mirror",
                                  "ftp://" + host + "/mirror",
                                  host + "/mirror",
                                  "file:///mirror",
                                  "https:/" + host,
                                  " https://" + host + "/mirror"};
  for (const auto& base : kRefused) {
    SCOPED_TRACE(base);
    SetEnv("PORTVANE_REALM_RELEASE_BASE", base);
    auto got = InstallOrUpdateRealm();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "PORTVANE_REALM_RELEASE_BASE 必须是 https 地址：" + base);
  }
  EXPECT_TRUE(server().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(Bin()));

  // The scheme's letter case does not matter.
  SetEnv("PORTVANE_REALM_RELEASE_BASE", "HTTPS://" + host + "/mirror");
  auto got = InstallOrUpdateRealm();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ReleaseBaseFromEnvironmentOrBuild) {
  // The override is used verbatim, a trailing "/" included.
  SetEnv("PORTVANE_REALM_RELEASE_BASE", "https://mirror.example/realm/");
  EXPECT_EQ(RealmReleaseBase(), "https://mirror.example/realm/");
  UnsetEnv("PORTVANE_REALM_RELEASE_BASE");
  const std::string built = RealmReleaseBase();
  EXPECT_TRUE(built.starts_with("https://")) << built;
  EXPECT_FALSE(built.ends_with("/")) << built;
  // An empty variable counts as unset.
  SetEnv("PORTVANE_REALM_RELEASE_BASE", "");
  EXPECT_EQ(RealmReleaseBase(), built);
}

TEST_F(DownloadTest, UntrustedCertificateIsRefused) {
  for (size_t i = 0; i < assets().size(); ++i) server().ServeBytes(AssetPath(i), GoodArchive());
  const std::string other_ca = root() + "/other-ca.pem";
  HttpsServer::WriteUnrelatedCa(other_ca);
  SetEnv("SSL_CERT_FILE", other_ca);
  WriteFile(Bin(), "old", 0755);

  auto got = InstallOrUpdateRealm();
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().text();
  for (const auto& asset : assets()) {
    EXPECT_NE(text.find(asset + ": SSL peer certificate or SSH remote key was not OK: "
                                "SSL certificate problem"),
              std::string::npos)
        << text;
  }
  // The handshake failed, so no request ever reached the server.
  EXPECT_TRUE(server().Requests().empty());
  EXPECT_EQ(ReadFile(Bin()), "old");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, SymlinkAtRealmBinIsReplacedNotFollowed) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  const std::string elsewhere = root() + "/elsewhere";
  WriteFile(elsewhere, "linked file", 0755);
  ASSERT_EQ(symlink(elsewhere.c_str(), Bin().c_str()), 0);
  EXPECT_TRUE(RealmExists());

  auto got = InstallOrUpdateRealm();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(IsRegular(Bin()));
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  EXPECT_EQ(ReadFile(elsewhere), "linked file");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ProgressIsDrawnAndErased) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  util::StringWriter progress;
  auto got = InstallOrUpdateRealm(&progress);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const std::string& text = progress.text();
  EXPECT_TRUE(text.starts_with("\r正在下载 realm：")) << text;
  // Erased at the end, so the caller's next line starts clean.
  EXPECT_TRUE(text.ends_with("\r\033[K")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, MemoryStaysFlatForLargeArchives) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in quarantine (hundreds of MiB), so
  // the peak resident size tells nothing about what the download holds.
  GTEST_SKIP() << "peak RSS is meaningless under AddressSanitizer";
#endif
  // 48 MiB that cannot be compressed, then realm: held whole anywhere on the
  // way, the archive would lift the peak resident size by its full size.
  const std::string file = root() + "/large.tar.gz";
  ArchiveBuilder().Filler("filler.bin", 48ull << 20).File("realm", RealmScript()).WriteTarGz(file);
  ASSERT_GT(std::filesystem::file_size(file), 48ull << 20);
  server().ServeFile(AssetPath(0), file);

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto got = InstallOrUpdateRealm();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  // ru_maxrss is in KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
  ExpectNoLeftovers();
}

TEST(RealmExistsTest, AnythingButADirectory) {
  char pattern[] = "/tmp/portvane-exists-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string file = root + "/file";
  std::ofstream(file) << "x";
  std::filesystem::create_directory(root + "/dir");
  ASSERT_EQ(symlink(file.c_str(), (root + "/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink((root + "/dir").c_str(), (root + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((root + "/gone").c_str(), (root + "/dangling").c_str()), 0);

  struct Case {
    const char* name;
    bool want;
  };
  const Case kCases[] = {{"file", true},         {"link-to-file", true}, {"dir", false},
                         {"link-to-dir", false}, {"dangling", false},    {"missing", false}};
  const char* old = getenv("PORTVANE_REALM_BIN");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    setenv("PORTVANE_REALM_BIN", (root + "/" + c.name).c_str(), 1);
    EXPECT_EQ(RealmExists(), c.want);
  }
  if (old != nullptr) {
    setenv("PORTVANE_REALM_BIN", old, 1);
  } else {
    unsetenv("PORTVANE_REALM_BIN");
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace portvane::realm

// Download, extraction and installation of realm against a local HTTPS
// mirror: which asset wins, what each kind of bad answer reports, and that
// nothing temporary survives while RealmBin stays whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "realm/download_internal.h"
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

  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();

  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  EXPECT_EQ(Mode(Bin()), 0755);
  EXPECT_TRUE(RealmExists(Bin()));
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

  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript("second"));
  EXPECT_EQ((std::vector<std::string>{AssetPath(0), AssetPath(1)}), server().RequestedPaths());
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, EveryAssetMissingListsEachInOrder) {
  WriteFile(Bin(), "old", 0755);
  auto got = Install();
  ASSERT_FALSE(got.has_value());

  const std::string want = EveryAssetFailed("HTTP 404");
  EXPECT_EQ(got.error().text(), want);
  if (BuildArch() == "amd64") {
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
      {"entry with a directory mode passed over for the file",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .RawEntry({"realm", '0', 040755}, "")
                             .File("x/realm", RealmScript("after mode"))
                             .TarGz());
       },
       RealmScript("after mode")},
      {"regular type bits in the mode",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(
             p, ArchiveBuilder().RawEntry({"realm", '0', 0100755}, RealmScript("100755")).TarGz());
       },
       RealmScript("100755")},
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

    auto got = Install();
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
  // Headers that declare a size their archive does not hold: refused by
  // their size before any byte is written, or cut off.
  auto declared = [](uint64_t size) {
    ArchiveBuilder::Header header("realm", '0', 0755);
    header.size = size;
    return ArchiveBuilder().RawEntry(header, "").TarGz();
  };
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
      {"only entries with a directory mode named realm",
       [](HttpsServer& s, const std::string& p) {
         s.ServeBytes(p, ArchiveBuilder()
                             .RawEntry({"realm", '0', 040755}, "")
                             .RawEntry({"x/realm", '\0', 040700}, "")
                             .TarGz());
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
      {"realm declared one byte over 256 MiB",
       [&](HttpsServer& s, const std::string& p) { s.ServeBytes(p, declared((256 << 20) + 1)); },
       "realm 文件超过 256 MiB 上限", false},
      {"realm declared at 256 MiB and cut off",
       [&](HttpsServer& s, const std::string& p) { s.ServeBytes(p, declared(256 << 20)); },
       "Truncated tar archive", false},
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

    auto got = Install();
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

// An entry named realm is a directory when its type flag says so or when the
// type bits of its header's mode do, whatever libarchive makes of it (its
// tar reader takes the type from the flag alone): installed, such an entry
// would replace a working realm with an empty file. Each case is read in
// front of the real file and alone, in ustar form and behind pax and GNU long
// names, and with a filler that puts its header at the end or at the start
// of the decompressor's 64 KiB output blocks.
TEST_F(DownloadTest, DirectoryEntriesNamedRealmArePassedOver) {
  using Header = ArchiveBuilder::Header;
  using LongName = ArchiveBuilder::LongName;
  const std::string long_name = std::string(120, 'd') + "/realm";
  Header base256("realm", '0', 0);
  // 0x80 marks a base-256 number: 0x41ed is 040755.
  base256.patches = {{100, std::string("\x80\0\0\0\0\0\x41\xed", 8)}};
  Header gnu("realm", '0', 040755);
  gnu.gnu_magic = true;
  struct Case {
    const char* name;
    Header header;
    std::string content;
    LongName long_name;
  };
  const Case kCases[] = {
      {"type flag 0, mode 040755", {"realm", '0', 040755}, "", LongName::kPax},
      {"type flag NUL, mode 040700", {"realm", '\0', 040700}, "", LongName::kPax},
      {"mode 040000 without permission bits", {"realm", '0', 040000}, "", LongName::kPax},
      {"mode 047777 with set-id and sticky bits", {"realm", '0', 047777}, "", LongName::kPax},
      {"content behind a directory mode", {"realm", '0', 040755}, "not realm", LongName::kPax},
      {"type flag 7, mode 040755", {"realm", '7', 040755}, "", LongName::kPax},
      {"type flag 5, file mode", {"realm", '5', 0755}, "", LongName::kPax},
      {"mode in base-256", base256, "", LongName::kPax},
      {"GNU magic", gnu, "", LongName::kPax},
      {"pax long name", {long_name, '0', 040755}, "", LongName::kPax},
      {"GNU long name", {long_name, '0', 040755}, "", LongName::kGnu},
  };
  // Filler data sizes: none, realm's first header ending at 64 KiB (one
  // 512-byte filler header, then the data), and starting there.
  const uint64_t kFillers[] = {0, (64 << 10) - 1024, (64 << 10) - 512};
  const std::string path = root() + "/extracted";
  for (const auto& c : kCases) {
    for (uint64_t filler : kFillers) {
      for (size_t chunk : {0, 7}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << ", filler " << filler << ", chunk " << chunk);
        auto archive = [&](bool with_file) {
          ArchiveBuilder b;
          if (filler > 0) b.Filler("filler", filler);
          b.RawEntry(c.header, c.content, c.long_name);
          if (with_file) b.File("bin/realm", RealmScript("file"));
          return b.TarGz();
        };
        std::filesystem::remove(path);
        auto got = extractRealmFromMemory(archive(true), chunk, path);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(ReadFile(path), RealmScript("file"));

        std::filesystem::remove(path);
        got = extractRealmFromMemory(archive(false), chunk, path);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().text(), "压缩包里未找到 realm 二进制");
        EXPECT_FALSE(std::filesystem::exists(path));
      }
    }
  }
}

// The extracted realm is capped (at 256 MiB in the tool, 1 MiB here): an
// entry over the cap fails the asset as soon as that is known, by its
// declared size before the file is made, or by the bytes it turns out to
// hold, so that a gzip bomb never fills TMPDIR.
TEST_F(DownloadTest, ExtractionStopsAtTheSizeLimit) {
  constexpr uint64_t kLimit = 1 << 20;
  auto octal = [](uint64_t value) {
    char field[12];
    std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(value));
    return std::string(field, sizeof field);
  };
  // An old GNU sparse entry that declares 10 bytes, but whose map puts its one
  // stored byte at 2 MiB: libarchive hands out the hole before it as zeros.
  ArchiveBuilder::Header sparse("realm", 'S', 0755);
  sparse.gnu_magic = true;
  sparse.patches = {{386, octal(2 << 20)}, {398, octal(1)}, {483, octal(10)}};
  struct Case {
    const char* name;
    std::string archive;
    std::string want;  // error text; empty: success
    uint64_t max_written;
  };
  const Case kCases[] = {
      {"zeros up to the limit", ArchiveBuilder().File("realm", std::string(kLimit, '\0')).TarGz(),
       "", kLimit},
      {"zeros one byte over the limit",
       ArchiveBuilder().File("realm", std::string(kLimit + 1, '\0')).TarGz(),
       "realm 文件超过 1 MiB 上限", 0},
      {"sparse entry larger than it declares", ArchiveBuilder().RawEntry(sparse, "Z").TarGz(),
       "realm 文件超过 1 MiB 上限", kLimit},
  };
  const std::string path = root() + "/extracted";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A compressed archive of a few KiB at most.
    EXPECT_LT(c.archive.size(), 8u << 10);
    std::filesystem::remove(path);
    auto got = extractRealmFromMemory(c.archive, 0, path, 1);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(std::filesystem::file_size(path), c.max_written);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
      std::error_code ec;
      const uint64_t written = std::filesystem::file_size(path, ec);
      EXPECT_LE(ec ? 0 : written, c.max_written);
    }
  }
}

// libarchive and libcurl are C: an exception must not unwind through them
// from the callbacks they call. A body source that throws ends the reading
// with the exception's text.
TEST_F(DownloadTest, BodySourceThatThrowsEndsAsOneError) {
  const std::string gz =
      ArchiveBuilder().Filler("filler.bin", 256 << 10).File("realm", RealmScript()).TarGz();
  struct Case {
    const char* name;
    size_t good_pieces;  // handed out before the throw, 4 KiB each
    std::function<void()> fail;
    std::string want;
  };
  const Case kCases[] = {
      {"bad_alloc before the first piece", 0, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"error in the middle of the archive", 40,
       [] { throw std::runtime_error("connection reset"); }, "connection reset"},
  };
  const std::string path = root() + "/extracted";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t calls = 0;
    auto next = [&]() -> util::Result<std::string_view> {
      if (calls == c.good_pieces) c.fail();
      return std::string_view(gz).substr(4096 * calls++, 4096);
    };
    util::Result<> got;
    EXPECT_NO_THROW(got = extractRealmFromPieces(next, path));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_EQ(calls, c.good_pieces);
  }
}

// The same inside libcurl's write callback: a progress display that throws
// fails each asset with libcurl's write error and the exception's text.
TEST_F(DownloadTest, ProgressThatThrowsInsideLibcurlFailsEachAsset) {
  struct ThrowingWriter : util::Writer {
    util::Result<> Write(std::string_view) override { throw std::bad_alloc(); }
  } progress;
  ServeEveryAsset(GoodArchive());
  WriteFile(Bin(), "old", 0755);

  util::Result<> got;
  EXPECT_NO_THROW(got = Install(&progress));
  ASSERT_FALSE(got.has_value());
  const std::string want =
      EveryAssetFailed("Failed writing received data to disk/application: std::bad_alloc");
  EXPECT_EQ(got.error().text(), want);
  EXPECT_EQ(ReadFile(Bin()), "old");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, VersionCheckFallsBackToHelp) {
  server().ServeBytes(AssetPath(0), ArchiveBuilder().File("realm", ScriptAccepting("-h")).TarGz());
  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), ScriptAccepting("-h"));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, FailedVersionCheckStopsAndKeepsTheNewFile) {
  server().ServeBytes(AssetPath(0), ArchiveBuilder().File("realm", ScriptAccepting("")).TarGz());
  server().ServeBytes(AssetPath(1), GoodArchive("never"));
  WriteFile(Bin(), "old", 0755);

  auto got = Install();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "realm 已安装，但执行版本检查失败");
  // The next asset is not tried, and nothing is rolled back.
  EXPECT_EQ(server().RequestedPaths(), std::vector<std::string>{AssetPath(0)});
  EXPECT_EQ(ReadFile(Bin()), ScriptAccepting(""));
  EXPECT_EQ(Mode(Bin()), 0755);
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, RealmBinInMissingDirectoryFailsEveryAssetButMakesBinDir) {
  ServeEveryAsset(GoodArchive());
  const std::string bin_dir = root() + "/made/bin";
  const std::string missing = root() + "/missing";
  paths_.bin_dir = bin_dir;
  paths_.realm_bin = missing + "/realm";

  auto got = Install();
  ASSERT_FALSE(got.has_value());
  const std::string want =
      EveryAssetFailed("open " + missing + "/realm.tmp.#: No such file or directory");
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
  ServeEveryAsset(GoodArchive());
  std::filesystem::create_directories(Bin() + "/keep");
  EXPECT_FALSE(RealmExists(Bin()));

  auto got = Install();
  ASSERT_FALSE(got.has_value());
  const std::string bin = root() + "/bin";
  const std::string want =
      EveryAssetFailed("rename " + bin + "/realm.tmp.# " + bin + "/realm: Is a directory");
  EXPECT_EQ(testing::MaskRandomNumbers(got.error().text(), ".tmp."), want);
  EXPECT_TRUE(std::filesystem::is_directory(Bin() + "/keep"));
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, MissingTmpDirFailsAfterTheResponse) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  server().ServeStatus(AssetPath(1), 404);
  const std::string tmp = root() + "/no-such-tmp";
  paths_.tmp_dir = tmp;

  auto got = Install();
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
    paths_.release_base = base;
    auto got = Install();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "PORTVANE_REALM_RELEASE_BASE 必须是 https 地址：" + base);
  }
  EXPECT_TRUE(server().Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(Bin()));

  // The scheme's letter case does not matter.
  paths_.release_base = "HTTPS://" + host + "/mirror";
  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ReleaseBaseFromEnvironmentOrBuild) {
  // The override is used verbatim, a trailing "/" included.
  paths_.release_base = "https://mirror.example/realm/";
  EXPECT_EQ(RealmReleaseBase(paths_), "https://mirror.example/realm/");
  paths_.release_base.clear();
  const std::string built = RealmReleaseBase(paths_);
  EXPECT_TRUE(built.starts_with("https://")) << built;
  EXPECT_FALSE(built.ends_with("/")) << built;
  // An empty variable counts as unset.
  paths_.release_base = "";
  EXPECT_EQ(RealmReleaseBase(paths_), built);
}

TEST_F(DownloadTest, UntrustedCertificateIsRefused) {
  ServeEveryAsset(GoodArchive());
  const std::string other_ca = root() + "/other-ca.pem";
  HttpsServer::WriteUnrelatedCa(other_ca);
  SetEnv("SSL_CERT_FILE", other_ca);
  WriteFile(Bin(), "old", 0755);

  auto got = Install();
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
  EXPECT_TRUE(RealmExists(Bin()));

  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(IsRegular(Bin()));
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  EXPECT_EQ(ReadFile(elsewhere), "linked file");
  ExpectNoLeftovers();
}

TEST_F(DownloadTest, ProgressIsDrawnAndErased) {
  server().ServeBytes(AssetPath(0), GoodArchive());
  util::StringWriter progress;
  auto got = Install(&progress);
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
  auto got = Install();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(ReadFile(Bin()), RealmScript());
  // ru_maxrss is in KiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
  ExpectNoLeftovers();
}

// A downloaded file that starts serving, or waits for input, instead of
// answering is stopped at the limit and counts as a failed check; -h still
// gets its chance.
TEST_F(DownloadTest, VersionCheckIsStoppedAtItsLimit) {
  struct Case {
    const char* label;
    std::string script;
    bool ok;
  };
  const Case kCases[] = {
      {"--version hangs, -h answers", "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\nexec sleep 100000\n",
       true},
      {"both hang", "#!/bin/sh\nexec sleep 100000\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteFile(Bin(), c.script, 0755);
    auto checked = verifyRealm(runner_, Bin(), std::chrono::milliseconds(100));
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error().text(), "realm 已安装，但执行版本检查失败");
    }
  }
}

// A run killed with SIGKILL leaves its download directory behind; the next
// download removes root's own directories of that name once they are a day
// old, and nothing else.
TEST_F(DownloadTest, StaleDownloadDirectoriesAreSwept) {
  if (geteuid() != 0) GTEST_SKIP() << "directories of another owner need root to make";
  server().ServeBytes(AssetPath(0), GoodArchive());
  const std::string tmp = root() + "/tmp";
  const std::string kept_target = root() + "/elsewhere";
  std::filesystem::create_directories(kept_target + "/inside");
  struct Entry {
    std::string name;
    bool old;
    uid_t owner;
    bool link;
    bool removed;
  };
  const Entry kEntries[] = {
      {"portvane-realm-1", true, 0, false, true},
      {"portvane-realm-2", false, 0, false, false},
      {"portvane-realm-3", true, 65534, false, false},
      {"portvane-realm-4", true, 0, true, false},
      {"other-old", true, 0, false, false},
  };
  const timespec two_days_ago[2] = {{time(nullptr) - 2 * 24 * 3600, 0},
                                    {time(nullptr) - 2 * 24 * 3600, 0}};
  for (const auto& e : kEntries) {
    const std::string path = tmp + "/" + e.name;
    if (e.link) {
      ASSERT_EQ(symlink(kept_target.c_str(), path.c_str()), 0);
    } else {
      std::filesystem::create_directories(path + "/sub");
      WriteFile(path + "/realm", "partial", 0755);
      ASSERT_EQ(lchown(path.c_str(), e.owner, e.owner), 0);
    }
    if (e.old) {
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), two_days_ago, AT_SYMLINK_NOFOLLOW), 0);
    }
  }

  auto got = Install();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(tmp + "/" + e.name)),
              !e.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(kept_target + "/inside"));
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RealmExists(root + "/" + c.name), c.want);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace portvane::realm

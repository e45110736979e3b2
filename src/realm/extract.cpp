// One asset: the streamed GET, the gzip and tar readers over the body, the
// extraction of the realm entry and its installation at RealmBin. libarchive
// is loaded at the first extraction (see archive_api.h).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "realm/archive_api.h"
#include "realm/download_internal.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/path.h"

namespace portvane::realm {

namespace {

constexpr std::string_view kDownloadDirPrefix = "portvane-realm-";

// What libarchive pulls the compressed bytes through: the next piece of the
// body, empty at its end. A failure of the transfer is kept here word for
// word, because libarchive may report it in its own terms.
struct BodySource {
  std::function<util::Result<std::string_view>()> next;
  std::optional<util::Error> failure;
  const ArchiveApi* archive = nullptr;  // set by extractRealm
};

la_ssize_t readBody(struct archive* a, void* client, const void** buffer) {
  auto* source = static_cast<BodySource*>(client);
  auto chunk = source->next();
  if (!chunk) {
    source->archive->set_error(a, EIO, "%s", chunk.error().text().c_str());
    source->failure = chunk.error();
    return -1;
  }
  *buffer = chunk->data();
  return static_cast<la_ssize_t>(chunk->size());
}

util::Error archiveError(struct archive* a, const BodySource& source) {
  if (source.failure) return *source.failure;
  const char* text = source.archive->error_string(a);
  return util::Error(text != nullptr ? text : "archive: unknown error");
}

bool gzipInChain(const ArchiveApi& api, struct archive* a) {
  for (int i = 0; i < api.filter_count(a); ++i) {
    if (api.filter_code(a, i) == ARCHIVE_FILTER_GZIP) return true;
  }
  return false;
}

// The text after the last "/", trailing "/" ignored: realm-x86_64/realm and
// ./realm both give "realm".
std::string_view lastElement(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool isDirectory(const ArchiveApi& api, struct archive_entry* entry) {
  return api.entry_filetype(entry) == AE_IFDIR || (api.entry_mode(entry) & S_IFMT) == S_IFDIR;
}

// Only a regular file carries the executable. A link or device entry named
// realm has no content of its own; installing it would replace a working
// realm with an empty file, so such an entry is passed over like a
// directory.
bool isRegularFile(const ArchiveApi& api, struct archive_entry* entry) {
  return api.entry_filetype(entry) == AE_IFREG && api.entry_hardlink(entry) == nullptr &&
         api.entry_symlink(entry) == nullptr;
}

util::Result<> extractEntry(struct archive* a, const BodySource& source, const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    la_ssize_t n = source.archive->read_data(a, buffer.data(), buffer.size());
    if (n < 0) {
      close(fd);
      return util::Fail(archiveError(a, source));
    }
    if (n == 0) break;
    const char* data = buffer.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t written = write(fd, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        close(fd);
        return util::Fail(util::Error::Sys("write", path, err));
      }
      data += written;
      left -= static_cast<size_t>(written);
    }
  }
  if (close(fd) != 0) return util::Fail(util::Error::Sys("close", path, errno));
  return {};
}

// Reads the gzip-compressed tar archive that `source` delivers and writes its
// first regular file named realm to `path`.
util::Result<> extractRealm(BodySource& source, const std::string& path) {
  auto loaded = archiveApi();
  if (!loaded) return util::Fail(loaded.error());
  const ArchiveApi& api = **loaded;
  source.archive = &api;
  std::unique_ptr<struct archive, decltype(api.read_free)> reader(api.read_new(), api.read_free);
  if (!reader) return util::Fail("archive: out of memory");
  // gzip and tar only: an archive in any other form is not a release asset.
  api.read_support_filter_gzip(reader.get());
  api.read_support_format_tar(reader.get());
  int opened = api.read_open(reader.get(), &source, nullptr, readBody, nullptr);
  // Without gzip in the chain the body was something else (an HTML page, a
  // bare tar). A damaged gzip stream fails inside the gzip reader instead and
  // leaves no chain behind, so its own error is the one to report.
  const bool not_gzip =
      !source.failure && api.filter_count(reader.get()) > 0 && !gzipInChain(api, reader.get());
  if (not_gzip) return util::Fail("not in gzip format");
  if (opened != ARCHIVE_OK) return util::Fail(archiveError(reader.get(), source));

  bool found = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = api.read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY (a header that fails its checksum) counts as damage too:
    // libarchive would skip ahead to the next header that looks valid.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return util::Fail(archiveError(reader.get(), source));
    }
    if (isDirectory(api, entry)) continue;
    const char* name = api.entry_pathname(entry);
    if (name == nullptr || lastElement(name) != "realm" || !isRegularFile(api, entry)) continue;
    if (auto written = extractEntry(reader.get(), source, path); !written) return written;
    // The rest of the archive is never read.
    found = true;
    break;
  }
  if (!found) return util::Fail("压缩包里未找到 realm 二进制");
  return {};
}

}  // namespace

util::Result<> downloadExtractInstall(const std::string& url, const InstallTarget& target,
                                      ProgressLine* progress) {
  if (progress != nullptr) progress->Start();
  // The objects below end in the reverse order of their making: the archive
  // reader, then the download directory, then the response.
  auto got = HttpsBody::Get(url, progress);
  if (!got) return util::Fail(got.error());
  std::unique_ptr<HttpsBody> body = std::move(*got);
  if (body->status() < 200 || body->status() > 299) {
    return util::Fail(fmt::format("HTTP {}", body->status()));
  }

  // Private (0700) to this run; a fatal signal removes it with its content.
  util::InterruptCleanup dir_cleanup;
  auto dir = util::CreateTempDir(target.tmp_dir, kDownloadDirPrefix, 0700, dir_cleanup);
  if (!dir) return util::Fail(dir.error());
  ScopeExit remove_dir([&] { util::RemoveTree(*dir); });

  BodySource source{[&body] { return body->Next(); }, std::nullopt};
  const std::string extracted = util::JoinPath(*dir, "realm");
  util::InterruptCleanup extracted_cleanup(extracted, util::InterruptCleanup::Kind::kFile);
  if (auto written = extractRealm(source, extracted); !written) return written;

  if (auto made = util::MakeDirs(target.bin_dir, 0755); !made) return made;
  return installBinary(extracted, target.realm_bin);
}

void removeStaleDownloadDirs(const std::string& tmp_dir) {
  DIR* dir = opendir(tmp_dir.c_str());
  if (dir == nullptr) return;
  const time_t day_ago = time(nullptr) - 24 * 60 * 60;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kDownloadDirPrefix)) continue;
    // lstat: a link planted in a shared TMPDIR under our prefix is never
    // followed; only root's own old directories are ours to remove.
    struct stat st {};
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || st.st_mtime >= day_ago) continue;
    util::RemoveTree(util::JoinPath(tmp_dir, name));
  }
  closedir(dir);
}

util::Result<> extractRealmFromMemory(std::string_view archive, size_t chunk,
                                      const std::string& path) {
  if (chunk == 0) chunk = archive.size();
  size_t offset = 0;
  BodySource source{[&]() -> util::Result<std::string_view> {
                      std::string_view piece = archive.substr(offset, chunk);
                      offset += piece.size();
                      return piece;
                    },
                    std::nullopt};
  return extractRealm(source, path);
}

}  // namespace portvane::realm

// One asset: the streamed GET, the gzip and tar readers over the body, the
// extraction of the realm entry and its installation at the target. libarchive
// is loaded at the first extraction (see archive_api.h).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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
// Every tar header, and every tar record, is one block of this size.
constexpr size_t kTarBlock = 512;

// What libarchive pulls the compressed bytes through: the next piece of the
// body, empty at its end. A failure of the transfer, or an exception of
// `next`, is kept here, because libarchive may report it in its own terms.
struct BodySource {
  std::function<util::Result<std::string_view>()> next;
  std::optional<util::Error> failure;
  const ArchiveApi* archive = nullptr;  // set by extractRealm
  std::exception_ptr thrown = nullptr;
};

// How a libarchive read callback fails, after archive_set_error
// (archive_read_open(3)).
constexpr la_ssize_t kReadFailed = -1;

// For the catch block of a libarchive callback: libarchive is C, so nothing
// may unwind through it. The exception is kept for archiveError and its text
// handed to libarchive.
la_ssize_t readFailedBy(std::exception_ptr thrown, struct archive* a, BodySource& source) noexcept {
  source.thrown = std::move(thrown);
  source.archive->set_error(a, EIO, "%s", exceptionText(source.thrown));
  return kReadFailed;
}

la_ssize_t readBody(struct archive* a, void* client, const void** buffer) noexcept {
  auto* source = static_cast<BodySource*>(client);
  try {
    auto chunk = source->next();
    if (!chunk) {
      source->archive->set_error(a, EIO, "%s", chunk.error().text().c_str());
      source->failure = chunk.error();
      return kReadFailed;
    }
    *buffer = chunk->data();
    return static_cast<la_ssize_t>(chunk->size());
  } catch (...) {
    return readFailedBy(std::current_exception(), a, *source);
  }
}

// The tar reader's input: the decompressed stream that the gzip reader hands
// out block by block. The block last handed over and the 512 bytes before it
// stay in view, so that the raw header of the entry the tar reader has just
// parsed can be looked at again (rawHeaderIsDirectory). libarchive 3.6 hands
// out whole 64 KiB blocks, so a header never straddles two of them; the bytes
// kept from the block before make the look-up right wherever a boundary
// falls.
struct TarInput {
  const ArchiveApi* api = nullptr;
  struct archive* gzip = nullptr;  // raw format over the gzip filter
  BodySource* source = nullptr;
  const char* block = nullptr;  // libarchive's own buffer, valid until the next read
  size_t block_size = 0;
  int64_t block_offset = 0;              // where block[0] lies in the decompressed stream
  std::array<char, kTarBlock> before{};  // the bytes right before block
  size_t before_size = 0;

  // Moves the end of the current block into `before`: the buffer is
  // libarchive's and the next read reuses it.
  void advance() {
    if (block_size >= kTarBlock) {
      std::memcpy(before.data(), block + block_size - kTarBlock, kTarBlock);
      before_size = kTarBlock;
    } else if (block_size > 0) {
      const size_t keep = std::min(before_size, kTarBlock - block_size);
      std::memmove(before.data(), before.data() + before_size - keep, keep);
      std::memcpy(before.data() + keep, block, block_size);
      before_size = keep + block_size;
    }
    block_offset += static_cast<int64_t>(block_size);
    block = nullptr;
    block_size = 0;
  }

  // The 512 bytes of the stream that end at `end`, unless they are out of
  // view.
  std::optional<std::array<unsigned char, kTarBlock>> blockEndingAt(int64_t end) const {
    const int64_t start = end - static_cast<int64_t>(kTarBlock);
    if (start < block_offset - static_cast<int64_t>(before_size) ||
        end > block_offset + static_cast<int64_t>(block_size)) {
      return std::nullopt;
    }
    std::array<unsigned char, kTarBlock> out;
    for (size_t i = 0; i < kTarBlock; ++i) {
      const int64_t at = start + static_cast<int64_t>(i);
      out[i] = static_cast<unsigned char>(
          at < block_offset ? before[before_size - static_cast<size_t>(block_offset - at)]
                            : block[at - block_offset]);
    }
    return out;
  }
};

la_ssize_t readDecompressed(struct archive* tar, void* client, const void** buffer) noexcept {
  auto* input = static_cast<TarInput*>(client);
  const ArchiveApi& api = *input->api;
  input->advance();
  const void* data = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int status = api.read_data_block(input->gzip, &data, &size, &offset);
  if (status == ARCHIVE_EOF) return 0;
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
    // The gzip reader's own words ("gzip decompression failed") are kept like
    // a transfer failure (which readBody has kept already): the tar reader may
    // put its own in their place.
    const char* text = api.error_string(input->gzip);
    if (text == nullptr) text = "gzip: unknown error";
    api.set_error(tar, EIO, "%s", text);
    BodySource& source = *input->source;
    if (!source.failure && !source.thrown) {
      try {
        source.failure = util::Error(text);
      } catch (...) {
        return readFailedBy(std::current_exception(), tar, source);
      }
    }
    return kReadFailed;
  }
  input->block = static_cast<const char*>(data);
  input->block_size = size;
  *buffer = data;
  return static_cast<la_ssize_t>(size);
}

util::Error archiveError(struct archive* a, const BodySource& source) {
  if (source.failure) return *source.failure;
  if (source.thrown) return util::Error(exceptionText(source.thrown));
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

// An octal header field as libarchive's tar reader takes it: blanks, an
// optional sign, then octal digits up to the first other byte. For the 8-byte
// fields only, whose digits cannot overflow.
int64_t octalField(const unsigned char* field, size_t size) {
  size_t i = 0;
  while (i < size && (field[i] == ' ' || field[i] == '\t')) ++i;
  const bool negative = i < size && field[i] == '-';
  if (negative) ++i;
  int64_t value = 0;
  for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) value = value * 8 + (field[i] - '0');
  return negative ? -value : value;
}

// The 8-byte mode field as libarchive's tar reader takes it: a first byte
// with the high bit set marks a base-256 number, two's complement in the bits
// after the marker; octal otherwise.
int64_t modeField(const unsigned char* field) {
  if ((field[0] & 0x80) == 0) return octalField(field, 8);
  uint64_t value = (field[0] & 0x40) != 0 ? field[0] : field[0] & 0x7f;
  for (size_t i = 1; i < 8; ++i) value = value << 8 | field[i];
  return static_cast<int64_t>(value);
}

// The check libarchive's tar reader makes before it trusts a header: the
// checksum field holds octal digits, blanks and NULs only, and equals the
// sum of the block's bytes with the field itself counted as spaces; summed
// as unsigned bytes or, as some old writers did, as signed ones.
bool checksumMatches(const std::array<unsigned char, kTarBlock>& header) {
  constexpr size_t kField = 148, kFieldSize = 8;
  for (size_t i = kField; i < kField + kFieldSize; ++i) {
    const unsigned char c = header[i];
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
  }
  const int64_t want = octalField(&header[kField], kFieldSize);
  int64_t as_unsigned = 0, as_signed = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    const bool in_field = i >= kField && i < kField + kFieldSize;
    as_unsigned += in_field ? ' ' : header[i];
    as_signed += in_field ? ' ' : static_cast<signed char>(header[i]);
  }
  return want == as_unsigned || want == as_signed;
}

// Whether the raw header of the entry that the tar reader has just parsed
// makes it a directory: type flag '5', or a mode whose type bits (what is
// left without the permission, set-id and sticky bits) are exactly 040000,
// whatever the flag. libarchive's tar reader takes the type from the flag
// alone, so it reports a '0' entry with mode 040755 as a regular file: an
// empty one, which installed would replace a working realm.
//
// Right after read_next_header the tar reader has consumed the stream up to
// the end of the entry's last header block (pax and GNU long-name records
// come before it), so that block is the 512 bytes before the reader's
// position. nullopt when they are no longer in view or fail the checksum:
// then something else lies there (a GNU sparse map is read right after its
// header) and the entry cannot be ruled out as a directory.
std::optional<bool> rawHeaderIsDirectory(const ArchiveApi& api, struct archive* tar,
                                         const TarInput& input) {
  auto header = input.blockEndingAt(api.filter_bytes(tar, 0));
  if (!header || !checksumMatches(*header)) return std::nullopt;
  constexpr size_t kMode = 100, kType = 156;
  return (*header)[kType] == '5' || (modeField(&(*header)[kMode]) & ~int64_t{07777}) == 040000;
}

// Writes the entry the tar reader stands at to `path`, failing once it turns
// out larger than `limit_mib`.
util::Result<> extractEntry(struct archive* a, struct archive_entry* entry,
                            const BodySource& source, const std::string& path, uint64_t limit_mib) {
  const ArchiveApi& api = *source.archive;
  const uint64_t limit = limit_mib << 20;
  auto too_large = [&] { return util::Fail(fmt::format("realm 文件超过 {} MiB 上限", limit_mib)); };
  // The declared size refuses an oversized entry before the file is made.
  // The count below catches what a header understates: libarchive hands out
  // a GNU sparse map's holes as zeros, even past the declared size.
  if (api.entry_size_is_set(entry) != 0 && api.entry_size(entry) > 0 &&
      static_cast<uint64_t>(api.entry_size(entry)) > limit) {
    return too_large();
  }
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return util::Fail(util::Error::Sys("open", path, errno));
  std::vector<char> buffer(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    la_ssize_t n = api.read_data(a, buffer.data(), buffer.size());
    if (n < 0) return util::Fail(archiveError(a, source));
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - total) return too_large();
    total += static_cast<uint64_t>(n);
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    if (auto written = util::WriteAll(fd.get(), piece, path); !written) return written;
  }
  return fd.Close(path);
}

// Reads the gzip-compressed tar archive that `source` delivers and writes its
// first regular file named realm, of at most `limit_mib`, to `path`.
util::Result<> extractRealm(BodySource& source, const std::string& path,
                            uint64_t limit_mib = kRealmLimitMiB) {
  auto loaded = archiveApi();
  if (!loaded) return util::Fail(loaded.error());
  const ArchiveApi& api = **loaded;
  source.archive = &api;
  // Two readers in a row: the first undoes the gzip compression (its raw
  // format makes the whole decompressed stream one entry), the second reads
  // tar from that stream. One reader could do both, but then the
  // decompressed bytes never leave libarchive, and an entry's raw header
  // must be looked at again (rawHeaderIsDirectory).
  std::unique_ptr<struct archive, decltype(api.read_free)> gzip(api.read_new(), api.read_free);
  if (!gzip) return util::Fail("archive: out of memory");
  // gzip and tar only: an archive in any other form is not a release asset.
  api.read_support_filter_gzip(gzip.get());
  api.read_support_format_raw(gzip.get());
  int opened = api.read_open(gzip.get(), &source, nullptr, readBody, nullptr);
  // Without gzip in the chain the body was something else (an HTML page, a
  // bare tar). A damaged gzip stream fails inside the gzip reader instead and
  // leaves no chain behind, so its own error is the one to report.
  const bool not_gzip =
      !source.failure && api.filter_count(gzip.get()) > 0 && !gzipInChain(api, gzip.get());
  if (not_gzip) return util::Fail("not in gzip format");
  if (opened != ARCHIVE_OK) return util::Fail(archiveError(gzip.get(), source));
  struct archive_entry* stream = nullptr;
  if (int status = api.read_next_header(gzip.get(), &stream);
      status != ARCHIVE_OK && status != ARCHIVE_WARN) {
    return util::Fail(archiveError(gzip.get(), source));
  }

  TarInput input{.api = &api, .gzip = gzip.get(), .source = &source};
  std::unique_ptr<struct archive, decltype(api.read_free)> tar(api.read_new(), api.read_free);
  if (!tar) return util::Fail("archive: out of memory");
  api.read_support_format_tar(tar.get());
  if (api.read_open(tar.get(), &input, nullptr, readDecompressed, nullptr) != ARCHIVE_OK) {
    return util::Fail(archiveError(tar.get(), source));
  }

  bool found = false;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int status = api.read_next_header(tar.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY (a header that fails its checksum) counts as damage too:
    // libarchive would skip ahead to the next header that looks valid.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return util::Fail(archiveError(tar.get(), source));
    }
    if (isDirectory(api, entry)) continue;
    const char* name = api.entry_pathname(entry);
    if (name == nullptr || lastElement(name) != "realm" || !isRegularFile(api, entry)) continue;
    // A directory by its raw header is passed over like any directory; so is
    // an entry whose header cannot be checked.
    if (rawHeaderIsDirectory(api, tar.get(), input).value_or(true)) continue;
    if (auto written = extractEntry(tar.get(), entry, source, path, limit_mib); !written) {
      return written;
    }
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
                                      const std::string& path, uint64_t limit_mib) {
  if (chunk == 0) chunk = archive.size();
  size_t offset = 0;
  return extractRealmFromPieces(
      [&]() -> util::Result<std::string_view> {
        std::string_view piece = archive.substr(offset, chunk);
        offset += piece.size();
        return piece;
      },
      path, limit_mib);
}

util::Result<> extractRealmFromPieces(std::function<util::Result<std::string_view>()> next,
                                      const std::string& path, uint64_t limit_mib) {
  BodySource source{std::move(next), std::nullopt};
  return extractRealm(source, path, limit_mib);
}

}  // namespace portvane::realm

// Archive building for tests with libarchive's writer.
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace portvane::testing {

namespace {

// Builds tar and gzip archives for tests, in memory or in a file, with libarchive's writer. The
// builder methods only record entries; Tar, TarGz and WriteTarGz replay them through writeArchive.
// writeArchive writes ordinary entries through libarchive and splices hand-built raw header blocks
// between them. When gzip is wanted, the tar bytes go into a second libarchive writer in raw
// format with the gzip filter, whose output reaches a Sink callback. Any libarchive failure throws
// std::runtime_error through die, with libarchive's error text when there is one.
[[noreturn]] void die(struct archive* a, const std::string& what) {
  // a may be null, and then no detail is appended.
  const char* detail = a != nullptr ? archive_error_string(a) : nullptr;
  throw std::runtime_error("archive builder: " + what + (detail ? std::string(": ") + detail : ""));
}

// xorshift32: cheap bytes that gzip cannot shrink.
void fillRandom(uint32_t& state, char* out, size_t size) {
  // Each xorshift step yields 32 bits, spread low byte first over up to four output bytes; size 6
  // takes two steps using 4 then 2 bytes. The state carries over between calls, so a filler's
  // pieces continue one sequence.
  for (size_t i = 0; i < size; i += 4) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    for (size_t k = 0; k < 4 && i + k < size; ++k) {
      out[i + k] = static_cast<char>((state >> (8 * k)) & 0xff);
    }
  }
}

// Returns false when the bytes could not be stored; libarchive then fails.
using Sink = std::function<bool(const void*, size_t)>;

// client is the Sink pointer given to archive_write_open. A false return becomes an EIO error that
// fails libarchive's current call.
la_ssize_t writeToSink(struct archive* a, void* client, const void* buffer, size_t length) {
  if (!(*static_cast<Sink*>(client))(buffer, length)) {
    archive_set_error(a, EIO, "write failed");
    return -1;
  }
  // The sink takes all of the buffer or fails, so the whole length is reported.
  return static_cast<la_ssize_t>(length);
}

using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// A gzip stream into `sink` (which must outlive it): libarchive's raw format
// passes the bytes written to it through the gzip filter unchanged.
Writer openGzip(Sink* sink) {
  Writer a(archive_write_new(), &archive_write_free);
  // The raw format carries a single entry whose data is the stream, so a header with only a
  // regular file type is written before any data.
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  // Speed over size: fillers do not compress anyway.
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  // The last block holds a single byte, so the gzip output is not padded to a block size.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), sink, nullptr, writeToSink, nullptr) != ARCHIVE_OK) {
    die(a.get(), "open");
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             &archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) die(a.get(), "header");
  // The writer is ready for archive_write_data; closing it flushes the gzip trailer.
  return a;
}

// Digits are written from the right and zero-padded: width 8 and value 0644 give "0000644" and a
// NUL. Digits beyond width - 1 are dropped.
void putOctal(std::string& block, size_t offset, size_t width, uint64_t value) {
  // width - 1 digits and a NUL, as tar writes them.
  for (size_t i = width - 1; i-- > 0; value >>= 3)
    block[offset + i] = static_cast<char>('0' + (value & 7));
  block[offset + width - 1] = '\0';
}

std::string padded(std::string bytes) {
  // Rounds up to a multiple of 512 with NULs: 0 stays 0, 1 to 512 become 512, and 513 becomes
  // 1024.
  bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
  return bytes;
}

}  // namespace

ArchiveBuilder& ArchiveBuilder::File(std::string name, std::string content, int mode) {
  // Nothing is written here; each call of Tar, TarGz or WriteTarGz writes the recorded entries in
  // order.
  entries_.push_back({Kind::kFile, std::move(name), std::move(content), mode, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Dir(std::string name, int mode) {
  entries_.push_back({Kind::kDir, std::move(name), "", mode, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Symlink(std::string name, std::string target) {
  // The link target is kept in content and handed to libarchive as the symlink target.
  entries_.push_back({Kind::kSymlink, std::move(name), std::move(target), 0777, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Hardlink(std::string name, std::string target) {
  // The target is kept in content and written as the hard link's target, under a regular-file
  // header with no data.
  entries_.push_back({Kind::kHardlink, std::move(name), std::move(target), 0755, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Filler(std::string name, uint64_t size, uint32_t seed) {
  // A zero seed becomes 1, because xorshift32 started from zero stays zero and would fill only
  // zero bytes.
  entries_.push_back({Kind::kFiller, std::move(name), "", 0644, size, seed == 0 ? 1 : seed});
  return *this;
}

// Builds one 512-byte ustar header by hand, so tests can write headers through patches that
// libarchive would not produce.
std::string ArchiveBuilder::HeaderBlock(const Header& header) {
  // The name field holds 100 bytes; RawEntry shortens longer names before calling.
  if (header.name.size() > 100) throw std::invalid_argument("header name too long: " + header.name);
  std::string block(512, '\0');
  header.name.copy(block.data(), header.name.size());
  putOctal(block, 100, 8, static_cast<uint64_t>(header.mode));
  putOctal(block, 108, 8, 0);  // uid
  putOctal(block, 116, 8, 0);  // gid
  // A missing size is written as 0.
  putOctal(block, 124, 12, header.size.value_or(0));
  putOctal(block, 136, 12, 1700000000);  // mtime
  block[156] = header.type;
  // GNU headers use the old magic "ustar  " with its NUL, spanning both the magic and version
  // fields. Other headers get "ustar", its NUL and version "00".
  if (header.gnu_magic) {
    std::memcpy(&block[257], "ustar  ", 8);
  } else {
    std::memcpy(&block[257], "ustar", 6);
    std::memcpy(&block[263], "00", 2);
  }
  // Patches land after the fixed fields and before the checksum, so the checksum covers them, and
  // any patch over the checksum field is overwritten.
  for (const auto& [offset, bytes] : header.patches) bytes.copy(&block[offset], bytes.size());
  // The checksum is the sum of the block's bytes with its own field read as
  // spaces: six octal digits, a NUL and a space.
  std::memset(&block[148], ' ', 8);
  // Bytes are summed as unsigned, so bytes above 127 count as 128 to 255.
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  putOctal(block, 148, 7, sum);
  block[155] = ' ';
  return block;
}

ArchiveBuilder& ArchiveBuilder::RawEntry(Header header, std::string content, LongName long_name) {
  // Without an explicit size the header declares the content length. A size set by the caller may
  // differ from the content, which is still written as given and padded.
  if (!header.size) header.size = content.size();
  std::string bytes;
  if (header.name.size() > 100) {
    const std::string full = header.name;
    // kPax puts the full name in a pax extended header entry ahead of the real header. Otherwise a
    // GNU long-name entry holds the NUL-terminated name, and the real header switches to GNU
    // magic.
    if (long_name == LongName::kPax) {
      // "<length> path=<name>\n", the length counting its own digits.
      const std::string body = " path=" + full + "\n";
      // The length counts its own decimal digits, so it is searched upward from body size + 1. A
      // 95-byte body gives 97: two digits plus 95.
      size_t length = body.size() + 1;
      while (std::to_string(length).size() + body.size() != length) ++length;
      const std::string record = std::to_string(length) + body;
      Header pax("PaxHeader/realm", 'x', 0644);
      pax.size = record.size();
      bytes += HeaderBlock(pax) + padded(record);
    } else {
      Header gnu("././@LongLink", 'L', 0644);
      gnu.size = full.size() + 1;
      gnu.gnu_magic = true;
      bytes += HeaderBlock(gnu) + padded(full + '\0');
      header.gnu_magic = true;
    }
    // The header's own name field keeps what fits, as tar writers do.
    header.name = full.substr(full.size() - 100);
  }
  // The content follows its header, padded to whole blocks; everything is stored as one raw entry,
  // copied unchanged when written.
  bytes += HeaderBlock(header) + padded(std::move(content));
  entries_.push_back({Kind::kRaw, "", std::move(bytes), 0, 0, 0});
  return *this;
}

namespace {

// sink is a parameter, so it outlives gz, which holds a pointer to it.
void writeArchive(const auto& entries, bool gzip, Sink sink) {
  // The tar stream reaches `sink` directly or through a gzip stream.
  Writer gz(nullptr, &archive_write_free);
  Sink tar_sink = sink;
  if (gzip) {
    gz = openGzip(&sink);
    // The lambda reaches gz by reference, so tar bytes pass through the gzip writer as they come.
    // A short write reports failure to the tar writer.
    tar_sink = [&](const void* p, size_t n) {
      return archive_write_data(gz.get(), p, n) == static_cast<la_ssize_t>(n);
    };
  }
  Writer a(archive_write_new(), &archive_write_free);
  // Pax restricted writes plain ustar headers and adds pax extended headers only for what ustar
  // cannot hold.
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_none(a.get());
  // Unblocked: every header and piece of data reaches the sink when it is
  // written, so hand-written entries can go in between, and the archive ends
  // right after its end-of-archive blocks.
  archive_write_set_bytes_per_block(a.get(), 0);
  if (archive_write_open(a.get(), &tar_sink, nullptr, writeToSink, nullptr) != ARCHIVE_OK) {
    die(a.get(), "open");
  }
  for (const auto& e : entries) {
    using K = std::remove_cvref_t<decltype(e.kind)>;
    if (e.kind == K::kRaw) {
      // The previous entry's padding goes out first.
      if (archive_write_finish_entry(a.get()) != ARCHIVE_OK) die(a.get(), "finish entry");
      // Raw bytes go straight to the same sink, outside libarchive's bookkeeping, so they land
      // between the entries around them.
      if (!tar_sink(e.content.data(), e.content.size())) die(a.get(), "raw entry");
      continue;
    }
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    // A fixed mtime keeps the archive bytes identical between runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case K::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case K::kFiller:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.size));
        break;
      case K::kDir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case K::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case K::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      // Raw entries are handled above; this case only keeps the switch complete.
      case K::kRaw:
        break;
    }
    // Permissions are set for every kind, including 0777 on symlinks.
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) die(a.get(), "header " + e.name);
    // An empty file gets a header only.
    if (e.kind == K::kFile && !e.content.empty()) {
      if (archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) {
        die(a.get(), "data " + e.name);
      }
    } else if (e.kind == K::kFiller) {
      uint32_t state = e.seed;
      std::vector<char> piece(64 * 1024);
      // Data goes out in 64 KiB pieces from one generator state: a size of 100000 takes a
      // 65536-byte piece, then a 34464-byte piece.
      for (uint64_t left = e.size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        fillRandom(state, piece.data(), n);
        if (archive_write_data(a.get(), piece.data(), n) < 0) die(a.get(), "data " + e.name);
        left -= n;
      }
    }
  }
  // The tar writer is closed first, so its end-of-archive blocks pass through tar_sink before the
  // gzip trailer is written after them.
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(a.get(), "close");
  if (gz && archive_write_close(gz.get()) != ARCHIVE_OK) die(gz.get(), "close");
}

}  // namespace

std::string ArchiveBuilder::Tar() const {
  std::string out;
  // The sink never fails, so only libarchive errors throw.
  writeArchive(entries_, false, [&](const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    return true;
  });
  return out;
}

std::string ArchiveBuilder::TarGz() const {
  std::string out;
  writeArchive(entries_, true, [&](const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    return true;
  });
  return out;
}

// Compresses raw as one gzip stream with no tar inside. Empty input writes no data, but the stream
// is still opened and closed.
std::string ArchiveBuilder::GzipBytes(const std::string& raw) {
  std::string out;
  Sink sink = [&](const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    return true;
  };
  Writer a = openGzip(&sink);
  if (!raw.empty() && archive_write_data(a.get(), raw.data(), raw.size()) < 0) {
    die(a.get(), "data");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(a.get(), "close");
  return out;
}

void ArchiveBuilder::WriteTarGz(const std::string& path) const {
  // f closes the file when writeArchive returns or throws. An fwrite shorter than n makes the sink
  // fail, and libarchive then reports an error.
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "wb"), &fclose);
  if (!f) throw std::runtime_error("archive builder: cannot create " + path);
  writeArchive(entries_, true,
               [&](const void* p, size_t n) { return fwrite(p, 1, n, f.get()) == n; });
}

}  // namespace portvane::testing

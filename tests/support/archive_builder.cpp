// Archive building for tests with libarchive's writer.
#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace portvane::testing {

namespace {

[[noreturn]] void die(struct archive* a, const std::string& what) {
  const char* detail = a != nullptr ? archive_error_string(a) : nullptr;
  throw std::runtime_error("archive builder: " + what + (detail ? std::string(": ") + detail : ""));
}

// xorshift32: cheap bytes that gzip cannot shrink.
void fillRandom(uint32_t& state, char* out, size_t size) {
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

la_ssize_t writeToSink(struct archive* a, void* client, const void* buffer, size_t length) {
  if (!(*static_cast<Sink*>(client))(buffer, length)) {
    archive_set_error(a, EIO, "write failed");
    return -1;
  }
  return static_cast<la_ssize_t>(length);
}

}  // namespace

ArchiveBuilder& ArchiveBuilder::File(std::string name, std::string content, int mode) {
  entries_.push_back({Kind::kFile, std::move(name), std::move(content), mode, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Dir(std::string name, int mode) {
  entries_.push_back({Kind::kDir, std::move(name), "", mode, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Symlink(std::string name, std::string target) {
  entries_.push_back({Kind::kSymlink, std::move(name), std::move(target), 0777, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Hardlink(std::string name, std::string target) {
  entries_.push_back({Kind::kHardlink, std::move(name), std::move(target), 0755, 0, 0});
  return *this;
}

ArchiveBuilder& ArchiveBuilder::Filler(std::string name, uint64_t size, uint32_t seed) {
  entries_.push_back({Kind::kFiller, std::move(name), "", 0644, size, seed == 0 ? 1 : seed});
  return *this;
}

namespace {

void writeArchive(const auto& entries, bool gzip, Sink sink) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  if (gzip) {
    archive_write_add_filter_gzip(a.get());
    // Speed over size: fillers do not compress anyway.
    archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1");
  } else {
    archive_write_add_filter_none(a.get());
  }
  // Hand every block over as it is made instead of padding to 10 KiB blocks.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &sink, nullptr, writeToSink, nullptr) != ARCHIVE_OK) {
    die(a.get(), "open");
  }
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    using K = std::remove_cvref_t<decltype(e.kind)>;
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
    }
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) die(a.get(), "header " + e.name);
    if (e.kind == K::kFile && !e.content.empty()) {
      if (archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) {
        die(a.get(), "data " + e.name);
      }
    } else if (e.kind == K::kFiller) {
      uint32_t state = e.seed;
      std::vector<char> piece(64 * 1024);
      for (uint64_t left = e.size; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
        fillRandom(state, piece.data(), n);
        if (archive_write_data(a.get(), piece.data(), n) < 0) die(a.get(), "data " + e.name);
        left -= n;
      }
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(a.get(), "close");
}

}  // namespace

std::string ArchiveBuilder::Tar() const {
  std::string out;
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

std::string ArchiveBuilder::GzipBytes(const std::string& raw) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                                   &archive_write_free);
  archive_write_set_format_raw(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  std::string out;
  Sink sink = [&](const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
    return true;
  };
  if (archive_write_open(a.get(), &sink, nullptr, writeToSink, nullptr) != ARCHIVE_OK) {
    die(a.get(), "open");
  }
  std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                             &archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(raw.size()));
  if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) die(a.get(), "header");
  if (!raw.empty() && archive_write_data(a.get(), raw.data(), raw.size()) < 0) {
    die(a.get(), "data");
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) die(a.get(), "close");
  return out;
}

void ArchiveBuilder::WriteTarGz(const std::string& path) const {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "wb"), &fclose);
  if (!f) throw std::runtime_error("archive builder: cannot create " + path);
  writeArchive(entries_, true,
               [&](const void* p, size_t n) { return fwrite(p, 1, n, f.get()) == n; });
}

}  // namespace portvane::testing

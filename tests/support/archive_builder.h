// Builds tar and .tar.gz archives for tests, in memory or streamed to a file.
//
//   std::string gz = ArchiveBuilder()
//                        .Dir("realm-x86_64/")
//                        .File("realm-x86_64/realm", "#!/bin/sh\necho realm\n")
//                        .TarGz();
//
// Entries are written in the order they were added (ustar/pax headers via
// libarchive, or by hand for RawEntry). Filler entries carry pseudo-random,
// incompressible bytes that are produced piece by piece, so WriteTarGz can
// make archives far larger than the memory it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace portvane::testing {

class ArchiveBuilder {
 public:
  ArchiveBuilder& File(std::string name, std::string content, int mode = 0755);
  ArchiveBuilder& Dir(std::string name, int mode = 0755);
  ArchiveBuilder& Symlink(std::string name, std::string target);
  ArchiveBuilder& Hardlink(std::string name, std::string target);
  // `size` incompressible bytes, derived from `seed`.
  ArchiveBuilder& Filler(std::string name, uint64_t size, uint32_t seed = 1);

  // The fields of a header block written by hand. libarchive's writer makes
  // the mode's type bits agree with the type flag and the declared size with
  // the data; these go into the block as given.
  struct Header {
    Header(std::string name_, char type_, int64_t mode_)
        : name(std::move(name_)), type(type_), mode(mode_) {}
    std::string name;
    char type;
    int64_t mode;                  // type bits included
    std::optional<uint64_t> size;  // the content's length when unset
    bool gnu_magic = false;        // "ustar  " (GNU tar) instead of POSIX "ustar" "00"
    // Bytes laid over the block before its checksum is computed: a base-256
    // field, a GNU sparse map.
    std::vector<std::pair<size_t, std::string>> patches;
  };
  enum class LongName { kPax, kGnu };
  // The header, then `content` padded to whole 512-byte blocks. A name longer
  // than the header's 100 bytes is carried in front of it by a pax record
  // (kPax) or by a GNU long-name entry (kGnu).
  ArchiveBuilder& RawEntry(Header header, std::string content, LongName long_name = LongName::kPax);

  // Any bytes (a hand-damaged tar, say) as one gzip stream.
  static std::string GzipBytes(const std::string& raw);

  std::string Tar() const;    // uncompressed
  std::string TarGz() const;  // gzip-compressed
  // Streams the gzip-compressed archive into `path`; throws std::runtime_error
  // when it cannot be written.
  void WriteTarGz(const std::string& path) const;

 private:
  // One 512-byte header block with its checksum; throws std::invalid_argument
  // for a name longer than 100 bytes.
  static std::string HeaderBlock(const Header& header);

  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFiller, kRaw };
  struct Entry {
    Kind kind;
    std::string name;
    std::string content;  // file content, link target, or a raw entry's bytes
    int mode = 0;
    uint64_t size = 0;
    uint32_t seed = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace portvane::testing

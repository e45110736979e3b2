// Builds tar and .tar.gz archives for tests, in memory or streamed to a file.
//
//   std::string gz = ArchiveBuilder()
//                        .Dir("realm-x86_64/")
//                        .File("realm-x86_64/realm", "#!/bin/sh\necho realm\n")
//                        .TarGz();
//
// Entries are written in the order they were added (ustar/pax headers via
// libarchive). Filler entries carry pseudo-random, incompressible bytes that
// are produced piece by piece, so WriteTarGz can make archives far larger
// than the memory it uses.
#pragma once

#include <cstdint>
#include <string>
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

  // Any bytes (a hand-damaged tar, say) as one gzip stream.
  static std::string GzipBytes(const std::string& raw);

  std::string Tar() const;    // uncompressed
  std::string TarGz() const;  // gzip-compressed
  // Streams the gzip-compressed archive into `path`; throws std::runtime_error
  // when it cannot be written.
  void WriteTarGz(const std::string& path) const;

 private:
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFiller };
  struct Entry {
    Kind kind;
    std::string name;
    std::string content;  // file content, or link target
    int mode = 0;
    uint64_t size = 0;
    uint32_t seed = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace portvane::testing

// Damaged release archives through the same gzip and tar reading as a
// download, fed from memory in network-sized pieces: extraction never
// crashes, fails with a message or leaves the extracted file, never writes
// more than its size limit (1 MiB here, so that a bomb costs little time)
// and never leaks a file descriptor. The first input byte chooses the piece
// size and whether the rest is the archive itself (damage to the gzip stream)
// or a tar that is compressed here first (damage to the tar headers and
// contents, which mutations of compressed bytes would rarely reach).
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "realm/download_internal.h"

namespace {

int openDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

std::string gzip(std::string_view raw) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A private directory for the extracted file, removed when the fuzzer exits.
const std::string& extractedPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    static std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                             "/portvane-archive-fuzz-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      ::unlink((dir + "/realm").c_str());
      ::rmdir(dir.c_str());
    });
    return dir + "/realm";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The pieces vary in size so that the readers also meet headers and gzip
  // blocks cut at every place.
  const size_t chunk = 1 + static_cast<size_t>(data[0] >> 1) * 73;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string archive = (data[0] & 1) != 0 ? gzip(rest) : std::string(rest);
  const std::string& path = extractedPath();

  constexpr uint64_t kLimitMiB = 1;
  const int before = openDescriptors();
  auto extracted = portvane::realm::extractRealmFromMemory(archive, chunk, path, kLimitMiB);
  FUZZ_CHECK(openDescriptors() == before, "a file descriptor leaked");
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (extracted) {
    FUZZ_CHECK(exists, "success without the extracted file");
  } else {
    FUZZ_CHECK(!extracted.error().text().empty());
  }
  FUZZ_CHECK(!exists || static_cast<uint64_t>(st.st_size) <= (kLimitMiB << 20),
             "more than the size limit written");
  ::unlink(path.c_str());
  return 0;
}

// Atomic installation of an executable: copy to a temporary name beside the
// target, make it 0755, sync, and rename it over the target.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "realm/download_internal.h"
#include "util/file.h"
#include "util/path.h"

namespace portvane::realm {

namespace {

// Copies everything from `src` to `dst`; the error names the side that failed.
util::Result<> copyFd(int src, const std::string& src_path, int dst, const std::string& dst_path) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = read(src, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("read", src_path, errno));
    }
    if (n == 0) return {};
    if (auto written =
            util::WriteAll(dst, std::string_view(buffer, static_cast<size_t>(n)), dst_path);
        !written) {
      return written;
    }
  }
}

}  // namespace

util::Result<> installBinary(const std::string& source, const std::string& target) {
  auto temp = util::TempFile::Create(util::DirName(target), util::BaseName(target));
  if (!temp) return util::Fail(temp.error());
  util::UniqueFd src(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return util::Fail(util::Error::Sys("open", source, errno));
  if (auto copied = copyFd(src.get(), source, temp->fd(), temp->path()); !copied) return copied;
  if (auto finished = temp->Finish(0755); !finished) return finished;
  // The rename replaces a symbolic link at the target itself, and a running
  // realm keeps its old file until the service restarts.
  return temp->ReplaceInto(target);
}

}  // namespace portvane::realm

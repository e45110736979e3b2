// Preloaded into a run of the tool by the end-to-end tests: holds the run
// inside fsync of a temporary file ("<name>.tmp.<digits>") until the test
// lets it go, so that a race between two runs can be forced at that exact
// point instead of hoped for.
//
//   PORTVANE_TEST_HOLD_DIR  directory of the hand-over: the shim creates
//                           "reached" there and waits until "release" exists
//   PORTVANE_TEST_HOLD_NAME only temporary files whose name starts with this
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using FsyncFn = int (*)(int);

bool isHeldFile(int fd, const char* name) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  return std::strncmp(base, name, std::strlen(name)) == 0 && std::strstr(base, ".tmp.") != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
  static FsyncFn real = reinterpret_cast<FsyncFn>(::dlsym(RTLD_NEXT, "fsync"));
  const char* dir = std::getenv("PORTVANE_TEST_HOLD_DIR");
  const char* name = std::getenv("PORTVANE_TEST_HOLD_NAME");
  if (dir != nullptr && name != nullptr && isHeldFile(fd, name)) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/reached", dir);
    int marker = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) ::close(marker);
    std::snprintf(path, sizeof path, "%s/release", dir);
    // The test creates the file; a short pause between looks keeps the
    // held run from spinning.
    while (::access(path, F_OK) != 0) ::usleep(1000);
  }
  return real(fd);
}

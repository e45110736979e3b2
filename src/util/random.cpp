// Random numbers from the kernel's generator.
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>

namespace portvane::util {

uint32_t RandomU32() {
  uint32_t value = 0;
  // A read of four bytes from the kernel's pool never comes back short once
  // the pool is initialised; only a signal can interrupt the wait for that.
  for (;;) {
    ssize_t n = getrandom(&value, sizeof value, 0);
    if (n == static_cast<ssize_t>(sizeof value)) return value;
    if (n < 0 && errno != EINTR) break;
  }
  // getrandom is missing only on kernels older than 3.17; mix what the
  // process has so that temporary names still differ between draws.
  static uint32_t fallback = 2463534242u;
  fallback ^= fallback << 13;
  fallback ^= fallback >> 17;
  fallback ^= fallback << 5;
  return fallback;
}

}  // namespace portvane::util

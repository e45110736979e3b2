// Random numbers for temporary names.
#pragma once

#include <cstdint>

namespace portvane::util {

// A random unsigned 32-bit number from the kernel's generator.
uint32_t RandomU32();

}  // namespace portvane::util

// The command words a handler receives.
#pragma once

#include <span>
#include <string>

namespace portvane::cli {

// The words after the command word, unchanged.
using Words = std::span<const std::string>;

}  // namespace portvane::cli

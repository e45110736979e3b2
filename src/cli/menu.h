// The interactive numbered menu.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/error.h"
#include "util/io.h"

namespace portvane::cli {

// Shows the menu and runs choices until 0, the end of the input or a read
// failure (returned).
util::Result<> Menu(const util::Context& ctx, util::Reader& in, util::Writer& out);

using PortAction = std::function<util::Result<>(const std::string&)>;
util::Result<> menuAdd(const util::Context& ctx, util::LineReader& in, util::Writer& out);
util::Result<> menuPort(util::LineReader& in, util::Writer& out, std::string_view prompt,
                        const PortAction& action);
util::Result<std::string> readMenuValue(util::LineReader& in, util::Writer& out,
                                        std::string_view prompt);

}  // namespace portvane::cli

// The one-line download progress display shown on a terminal.
#include <fmt/format.h>

#include <string>

#include "realm/download_internal.h"

namespace portvane::realm {

namespace {

// Redraw limit: the terminal is rewritten a few times a second, not once per
// network chunk.
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

std::string humanBytes(double bytes) {
  if (bytes < 1024) return fmt::format("{:.0f} B", bytes);
  if (bytes < 1024.0 * 1024) return fmt::format("{:.1f} KiB", bytes / 1024);
  if (bytes < 1024.0 * 1024 * 1024) return fmt::format("{:.1f} MiB", bytes / (1024.0 * 1024));
  return fmt::format("{:.2f} GiB", bytes / (1024.0 * 1024 * 1024));
}

}  // namespace

void ProgressLine::Start() {
  start_ = Clock::now();
  last_draw_ = start_;
}

void ProgressLine::Update(uint64_t received, int64_t total, bool force) {
  if (out_ == nullptr) return;
  const auto now = Clock::now();
  if (drawn_ && !force && now - last_draw_ < kRedrawInterval) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
  std::string text = "\r正在下载 realm：" + humanBytes(static_cast<double>(received));
  if (total >= 0) text += " / " + humanBytes(static_cast<double>(total));
  text += "，" + humanBytes(rate) + "/s";
  // Clearing to the end of the line removes the tail of a longer earlier draw.
  text += "\033[K";
  util::WriteIgnore(*out_, text);
  drawn_ = true;
  last_draw_ = now;
}

void ProgressLine::Clear() {
  if (out_ == nullptr || !drawn_) return;
  util::WriteIgnore(*out_, "\r\033[K");
  drawn_ = false;
}

}  // namespace portvane::realm

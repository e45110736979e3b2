// Byte streams over file descriptors and strings, and the shared line reader.
#include "util/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace portvane::util {

namespace {

// The name a descriptor's errors carry: the standard streams under their
// /dev names, anything else under /dev/fd.
std::string fdName(int fd) {
  switch (fd) {
    case STDIN_FILENO:
      return "/dev/stdin";
    case STDOUT_FILENO:
      return "/dev/stdout";
    case STDERR_FILENO:
      return "/dev/stderr";
    default:
      return "/dev/fd/" + std::to_string(fd);
  }
}

}  // namespace

Result<size_t> FdReader::Read(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::Sys("read", fdName(fd_), errno));
  }
}

Result<> FdWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys("write", fdName(fd_), errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> StringReader::Read(std::span<char> buffer) {
  size_t n = std::min(buffer.size(), text_.size() - pos_);
  std::memcpy(buffer.data(), text_.data() + pos_, n);
  pos_ += n;
  return n;
}

LineReader::LineReader(Reader& source, size_t buffer_size)
    : source_(source), buffer_(buffer_size == 0 ? kDefaultSize : buffer_size, '\0') {}

Result<LineReader::Line> LineReader::ReadLine() {
  Line line;
  for (;;) {
    std::string_view pending(buffer_.data() + start_, end_ - start_);
    size_t lf = pending.find('\n');
    if (lf != std::string_view::npos) {
      line.text.append(pending.substr(0, lf + 1));
      start_ += lf + 1;
      return line;
    }
    // No line end yet: keep what is buffered and refill from the start, so a
    // line longer than the buffer grows in `line` instead.
    line.text.append(pending);
    start_ = end_ = 0;
    auto n = source_.Read(std::span<char>(buffer_.data(), buffer_.size()));
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) {
      line.eof = true;
      return line;
    }
    end_ = *n;
  }
}

Result<size_t> LineReader::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (start_ == end_) return source_.Read(buffer);
  size_t n = std::min(buffer.size(), end_ - start_);
  std::memcpy(buffer.data(), buffer_.data() + start_, n);
  start_ += n;
  return n;
}

LineReader& UseLineReader(Reader& in, std::unique_ptr<LineReader>& owned) {
  if (auto* reader = dynamic_cast<LineReader*>(&in);
      reader != nullptr && reader->BufferSize() >= LineReader::kDefaultSize) {
    return *reader;
  }
  owned = std::make_unique<LineReader>(in);
  return *owned;
}

bool IsTerminal(const Writer& out) {
  const auto* fd_writer = dynamic_cast<const FdWriter*>(&out);
  return fd_writer != nullptr && ::isatty(fd_writer->fd()) == 1;
}

}  // namespace portvane::util

// Byte streams: readers, writers and the shared line reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace portvane::util {

// A source of bytes. Read returns the number of bytes read, 0 at the end of
// the input, or the system's error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// A sink of bytes. Write writes everything or fails with the system's error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<> Write(std::string_view bytes) = 0;
};

// Reads a file descriptor it does not own (standard input, a pipe). Errors
// name the descriptor as /dev/stdin, /dev/stdout, /dev/stderr or /dev/fd/N.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  int fd_;
};

// Writes a file descriptor it does not own, unbuffered.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<> Write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads from a fixed text (tests, in-memory sources).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Collects everything written (tests).
class StringWriter : public Writer {
 public:
  Result<> Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A buffered reader that hands out one line at a time. A line longer than the
// buffer is still returned whole.
class LineReader : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  struct Line {
    std::string text;  // up to and including the line feed, or what came before the end
    bool eof = false;  // the input ended before a line feed
  };

  explicit LineReader(Reader& source, size_t buffer_size = kDefaultSize);

  // One line including its line feed; at the end of the input the text read
  // so far with eof set. A read failure other than the end is returned.
  Result<Line> ReadLine();
  // Serves buffered bytes first, so nothing read ahead is lost.
  Result<size_t> Read(std::span<char> buffer) override;
  size_t BufferSize() const { return buffer_.size(); }

 private:
  Reader& source_;
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The line reader to use for `in`: `in` itself when it already is a line
// reader with a buffer of at least 4096 bytes, otherwise a new one stored in
// `owned`. Sharing the reader keeps input that was typed or piped ahead.
LineReader& UseLineReader(Reader& in, std::unique_ptr<LineReader>& owned);

// True when the writer is a file descriptor that is a terminal (progress
// displays are shown only there).
bool IsTerminal(const Writer& out);

// Writes and ignores a failure (help, status lines and prompts do).
inline void WriteIgnore(Writer& out, std::string_view bytes) { (void)out.Write(bytes); }

}  // namespace portvane::util

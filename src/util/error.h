// Error values: a message, optionally wrapping a cause, carried in std::expected.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace portvane::util {

class Error {
 public:
  explicit Error(std::string message);

  // A message that ends in "%w": the text is the message with the cause's full
  // text in place of the last "%w" (callers format any other fields first).
  // Without a "%w" the cause's text is appended, so it is never lost.
  static Error Wrap(std::string_view message_with_w, Error cause);
  // A failed system call on a path: "open /x: No such file or directory".
  static Error Sys(std::string_view op, std::string_view path, int err);
  // A failed call on two paths (rename): "rename /a /b: Permission denied".
  static Error Sys2(std::string_view op, std::string_view from, std::string_view to, int err);

  const std::string& text() const { return text_; }
  // The errno of a failed system call (Sys, Sys2), else 0.
  int code() const { return code_; }
  // The wrapped cause, or nullptr for a new error.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

// The system's description of an errno value ("No such file or directory").
std::string ErrnoText(int err);

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail("text");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace portvane::util

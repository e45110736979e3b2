// Error values: construction, wrapping and system-call messages.
#include "util/error.h"

#include <cstring>
#include <string>

namespace portvane::util {

// Independent of the locale so that messages read the same on every host.
std::string ErrnoText(int err) {
  const char* text = strerrordesc_np(err);
  if (text == nullptr) return "Unknown error " + std::to_string(err);
  return text;
}

Error::Error(std::string message) : text_(std::move(message)) {}

Error Error::Wrap(std::string_view message_with_w, Error cause) {
  std::string text(message_with_w);
  size_t at = text.rfind("%w");
  if (at == std::string::npos) {
    // A message without a place for the cause still must not lose it.
    text += cause.text();
  } else {
    text.replace(at, 2, cause.text());
  }
  Error wrapped(std::move(text));
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  Error error(std::move(text));
  error.code_ = err;
  return error;
}

Error Error::Sys2(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text;
  text.append(op).append(" ").append(from).append(" ").append(to).append(": ");
  text.append(ErrnoText(err));
  Error error(std::move(text));
  error.code_ = err;
  return error;
}

}  // namespace portvane::util

// Lexical path handling and environment look-ups.
#pragma once

#include <string>
#include <string_view>

namespace portvane::util {

// Lexical clean: runs of "/" become one, "." elements go, ".." removes the
// element before it, no trailing "/". An empty path cleans to ".".
std::string CleanPath(std::string_view path);
// `dir` and `name` with one "/" between them, cleaned. An empty part is left
// out (an empty `dir` gives `name` cleaned, not a path under "/"); both empty
// give "".
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned; "." when there is no "/".
std::string DirName(std::string_view path);
// The last element after trailing slashes are removed; "." for an empty
// path and "/" for a path of slashes only.
std::string BaseName(std::string_view path);

// The variable's value, or `fallback` when it is unset or empty.
std::string EnvOr(const char* name, std::string_view fallback);

}  // namespace portvane::util

// The option syntax shared by the commands that take options.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace portvane::cli {

// Options before positional words: "--" ends them, as does any word that does
// not begin with "-" (or is "-"). -name and --name are the same; "=value"
// splits at the first "=". Yes/no options never take the next word; text
// options take "=value" or the next word. Unknown names and -h/-help fail.
// The parser never prints; the error text is only for tests, callers replace
// it with their usage line.
class OptionSet {
 public:
  void Bool(std::string name, bool default_value);
  void Text(std::string name, std::string default_value);

  util::Result<> Parse(std::span<const std::string> words);

  bool GetBool(std::string_view name) const;
  const std::string& GetText(std::string_view name) const;
  const std::vector<std::string>& Positional() const { return positional_; }

 private:
  struct Option {
    bool is_bool = false;
    bool bool_value = false;
    std::string text_value;
  };
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::string> positional_;
};

}  // namespace portvane::cli

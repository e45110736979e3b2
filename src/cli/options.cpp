// The option parser shared by the commands that take options.
#include "cli/options.h"

#include <array>
#include <string>

namespace portvane::cli {
namespace {

// The spellings of yes and no accepted after "=" by a yes/no option.
std::optional<bool> parseBoolValue(std::string_view value) {
  static constexpr std::array<std::string_view, 6> kYes = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kNo = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kYes) {
    if (value == word) return true;
  }
  for (auto word : kNo) {
    if (value == word) return false;
  }
  return std::nullopt;
}

}  // namespace

void OptionSet::Bool(std::string name, bool default_value) {
  options_[std::move(name)] =
      Option{.is_bool = true, .bool_value = default_value, .text_value = {}};
}

void OptionSet::Text(std::string name, std::string default_value) {
  options_[std::move(name)] =
      Option{.is_bool = false, .bool_value = false, .text_value = std::move(default_value)};
}

util::Result<> OptionSet::Parse(std::span<const std::string> words) {
  // Only the positional words are reset; option values set by an earlier Parse call stay set.
  positional_.clear();
  size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view word = words[i];
    // A plain word, or "-" alone, is the first positional word.
    if (word.size() < 2 || word[0] != '-') break;
    if (word == "--") {
      ++i;
      break;
    }
    // Strips one or two dashes, so "---x" leaves body "-x" and is rejected here rather than looked
    // up.
    std::string_view body = word.substr(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return util::Fail("bad flag syntax: " + std::string(word));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "--listen-host=a=b" gives name "listen-host" and value "a=b",
    // and "--listen-host=" sets an empty text.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Help names fail only when they are not registered; an option registered as "h" or "help"
      // is parsed like any other.
      if (name == "h" || name == "help") return util::Fail("help requested");
      return util::Fail("flag provided but not defined: -" + std::string(name));
    }
    Option& option = it->second;
    if (option.is_bool) {
      // A bare yes/no flag means true and never consumes the next word, so in "--force false" the
      // word "false" becomes the first positional.
      if (!value) {
        option.bool_value = true;
        continue;
      }
      // Matched exactly against the fixed spellings, so "yes" or "tRUE" fail with the invalid
      // boolean message.
      auto parsed = parseBoolValue(*value);
      if (!parsed) {
        return util::Fail("invalid boolean value \"" + std::string(*value) + "\" for -" +
                          std::string(name));
      }
      option.bool_value = *parsed;
      continue;
    }
    if (value) {
      option.text_value = std::string(*value);
    } else if (i + 1 < words.size()) {
      // A text option takes the next word whatever it looks like.
      option.text_value = words[++i];
    } else {
      return util::Fail("flag needs an argument: -" + std::string(name));
    }
  }
  // i is the index of the first positional word; after "--" it already points past that marker.
  positional_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return {};
}

bool OptionSet::GetBool(std::string_view name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.bool_value;
}

const std::string& OptionSet::GetText(std::string_view name) const {
  // A name that is not registered gets a reference to this static empty string, which lives as
  // long as the program.
  static const std::string kEmpty;
  auto it = options_.find(name);
  return it == options_.end() ? kEmpty : it->second.text_value;
}

}  // namespace portvane::cli

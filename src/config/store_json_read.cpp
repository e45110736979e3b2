// Reading the store: a streaming pass of the JSON reader's events straight
// into the records, so that large stores load without building a document
// tree first. Reading is more forgiving than writing (any layout, keys in any
// letter case, unknown keys ignored, bad UTF-8 read as U+FFFD) because stores
// are edited by hand.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store_internal.h"
#include "util/text.h"

namespace portvane::config {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

enum class Scope : uint8_t { kTop, kDefaults, kRules, kRule };

enum class Field : uint8_t {
  kUnknown,
  kVersion,
  kDefaults,
  kRules,
  kDefaultListenHost,
  kDefaultTcp,
  kDefaultUdp,
  kDefaultLogLevel,
  kId,
  kListenHost,
  kListenPort,
  kRemoteHost,
  kRemotePort,
  kTcp,
  kUdp,
  kEnabled,
};

struct KeyName {
  std::string_view key;
  Field field;
};

constexpr KeyName kTopKeys[] = {
    {"version", Field::kVersion}, {"defaults", Field::kDefaults}, {"rules", Field::kRules}};
constexpr KeyName kDefaultsKeys[] = {{"listen_host", Field::kDefaultListenHost},
                                     {"tcp", Field::kDefaultTcp},
                                     {"udp", Field::kDefaultUdp},
                                     {"log_level", Field::kDefaultLogLevel}};
constexpr KeyName kRuleKeys[] = {{"id", Field::kId},
                                 {"listen_host", Field::kListenHost},
                                 {"listen_port", Field::kListenPort},
                                 {"remote_host", Field::kRemoteHost},
                                 {"remote_port", Field::kRemotePort},
                                 {"tcp", Field::kTcp},
                                 {"udp", Field::kUdp},
                                 {"enabled", Field::kEnabled}};

// An exact match wins over a match without regard to case.
template <size_t N>
Field lookUp(const KeyName (&keys)[N], std::string_view key) {
  for (const auto& k : keys) {
    if (k.key == key) return k.field;
  }
  for (const auto& k : keys) {
    if (util::EqualFold(k.key, key)) return k.field;
  }
  return Field::kUnknown;
}

std::string_view keyOf(Field field) {
  switch (field) {
    case Field::kVersion:
      return "version";
    case Field::kDefaults:
      return "defaults";
    case Field::kRules:
      return "rules";
    case Field::kDefaultListenHost:
    case Field::kListenHost:
      return "listen_host";
    case Field::kDefaultTcp:
    case Field::kTcp:
      return "tcp";
    case Field::kDefaultUdp:
    case Field::kUdp:
      return "udp";
    case Field::kDefaultLogLevel:
      return "log_level";
    case Field::kId:
      return "id";
    case Field::kListenPort:
      return "listen_port";
    case Field::kRemoteHost:
      return "remote_host";
    case Field::kRemotePort:
      return "remote_port";
    case Field::kEnabled:
      return "enabled";
    case Field::kUnknown:
      break;
  }
  return "";
}

enum class Kind : uint8_t { kText, kInteger, kNumber, kBoolean, kObject, kArray };

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "字符串";
    case Kind::kInteger:
      return "整数";
    case Kind::kNumber:
      return "数字";
    case Kind::kBoolean:
      return "布尔值";
    case Kind::kObject:
      return "对象";
    case Kind::kArray:
      return "数组";
  }
  return "";
}

// The SAX handler: every event lands directly in `config`.
class StoreReader {
 public:
  using json = nlohmann::json;

  Config config;
  std::string error;

  bool null() {
    if (skip_ > 0) return true;
    if (scopes_.empty()) return true;  // a null document is an empty store
    if (scopes_.back() == Scope::kRules) {
      config.rules->emplace_back();  // a null rule is an empty rule
      return true;
    }
    switch (field_) {
      case Field::kVersion:
        config.version = 0;
        break;
      case Field::kDefaults:
        config.defaults = Defaults{};
        break;
      case Field::kRules:
        config.rules.reset();
        break;
      default:
        if (std::string* s = textField()) s->clear();
        if (int64_t* n = intField()) *n = 0;
        if (bool* b = boolField()) *b = false;
    }
    return true;
  }

  bool boolean(bool value) {
    if (skip_ > 0 || ignored()) return true;
    if (bool* b = boolField()) {
      *b = value;
      return true;
    }
    return wrongKind(Kind::kBoolean);
  }

  bool number_integer(json::number_integer_t value) {
    if (skip_ > 0 || ignored()) return true;
    if (int64_t* n = intField()) {
      *n = value;
      return true;
    }
    return wrongKind(Kind::kNumber);
  }

  bool number_unsigned(json::number_unsigned_t value) {
    if (skip_ > 0 || ignored()) return true;
    if (int64_t* n = intField()) {
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(fmt::format("{} 的值 {} 超出 64 位有符号整数的范围", path(), value));
      }
      *n = static_cast<int64_t>(value);
      return true;
    }
    return wrongKind(Kind::kNumber);
  }

  bool number_float(json::number_float_t, const json::string_t& text) {
    if (skip_ > 0 || ignored()) return true;
    if (intField() != nullptr) {
      if (text.find_first_of(".eE") == std::string::npos) {
        return fail(fmt::format("{}的值 {} 超出 64 位有符号整数的范围", subject(), text));
      }
      return fail(fmt::format("{}应为整数，不能是带小数或指数的数字 {}", subject(), text));
    }
    return wrongKind(Kind::kNumber);
  }

  bool string(json::string_t& value) {
    if (skip_ > 0 || ignored()) return true;
    if (std::string* s = textField()) {
      *s = std::move(value);
      return true;
    }
    return wrongKind(Kind::kText);
  }

  bool binary(json::binary_t&) { return fail("不支持二进制值"); }

  bool start_object(std::size_t) {
    if (skip_ > 0 || ignored()) {
      ++skip_;
      return true;
    }
    if (scopes_.empty()) {
      scopes_.push_back(Scope::kTop);
      return true;
    }
    if (scopes_.back() == Scope::kRules) {
      config.rules->emplace_back();
      scopes_.push_back(Scope::kRule);
      return true;
    }
    if (field_ == Field::kDefaults) {
      config.defaults = Defaults{};
      scopes_.push_back(Scope::kDefaults);
      return true;
    }
    return wrongKind(Kind::kObject);
  }

  bool start_array(std::size_t) {
    if (skip_ > 0 || ignored()) {
      ++skip_;
      return true;
    }
    if (field_ == Field::kRules && !scopes_.empty() && scopes_.back() == Scope::kTop) {
      config.rules.emplace();
      config.rules->reserve(rule_capacity);
      scopes_.push_back(Scope::kRules);
      return true;
    }
    return wrongKind(Kind::kArray);
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    switch (scopes_.back()) {
      case Scope::kTop:
        field_ = lookUp(kTopKeys, name);
        break;
      case Scope::kDefaults:
        field_ = lookUp(kDefaultsKeys, name);
        break;
      case Scope::kRule:
        field_ = lookUp(kRuleKeys, name);
        break;
      case Scope::kRules:
        field_ = Field::kUnknown;
        break;  // keys come only in objects
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest
    // says where and what.
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // True for a value under a key that no field answers to.
  bool ignored() const {
    return !scopes_.empty() && scopes_.back() != Scope::kRules && field_ == Field::kUnknown;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
    } else {
      scopes_.pop_back();
      // The value under the key that opened this container is complete.
      field_ = Field::kUnknown;
    }
    return true;
  }

  Rule& rule() { return config.rules->back(); }

  // The fields below answer only inside an object; an element of the rule
  // list has no field.
  bool inList() const { return !scopes_.empty() && scopes_.back() == Scope::kRules; }

  std::string* textField() {
    if (inList()) return nullptr;
    switch (field_) {
      case Field::kDefaultListenHost:
        return &config.defaults.listen_host;
      case Field::kDefaultLogLevel:
        return &config.defaults.log_level;
      case Field::kId:
        return &rule().id;
      case Field::kListenHost:
        return &rule().listen_host;
      case Field::kRemoteHost:
        return &rule().remote_host;
      default:
        return nullptr;
    }
  }

  int64_t* intField() {
    if (inList()) return nullptr;
    switch (field_) {
      case Field::kVersion:
        return &config.version;
      case Field::kListenPort:
        return &rule().listen_port;
      case Field::kRemotePort:
        return &rule().remote_port;
      default:
        return nullptr;
    }
  }

  bool* boolField() {
    if (inList()) return nullptr;
    switch (field_) {
      case Field::kDefaultTcp:
        return &config.defaults.tcp;
      case Field::kDefaultUdp:
        return &config.defaults.udp;
      case Field::kTcp:
        return &rule().tcp;
      case Field::kUdp:
        return &rule().udp;
      case Field::kEnabled:
        return &rule().enabled;
      default:
        return nullptr;
    }
  }

  // The path as the subject of a sentence: a Latin key path is set off from
  // the Chinese text by a space, a Chinese name is not.
  std::string subject() const {
    std::string p = path();
    if (!p.empty() && static_cast<unsigned char>(p.back()) < 0x80) p += ' ';
    return p;
  }

  // Where the current value sits, as a reader of the file would name it.
  std::string path() const {
    if (scopes_.empty()) return "文档顶层";
    std::string rule_path;
    if (config.rules && !config.rules->empty()) {
      rule_path = fmt::format("rules[{}]", config.rules->size() - 1);
    }
    switch (scopes_.back()) {
      case Scope::kTop:
        return std::string(keyOf(field_));
      case Scope::kDefaults:
        return fmt::format("defaults.{}", keyOf(field_));
      case Scope::kRules:
        return fmt::format("rules[{}]", config.rules->size());
      case Scope::kRule:
        return fmt::format("{}.{}", rule_path, keyOf(field_));
    }
    return "";
  }

  Kind wanted() const {
    if (scopes_.empty() || scopes_.back() == Scope::kRules) return Kind::kObject;
    switch (field_) {
      case Field::kVersion:
      case Field::kListenPort:
      case Field::kRemotePort:
        return Kind::kInteger;
      case Field::kDefaults:
        return Kind::kObject;
      case Field::kRules:
        return Kind::kArray;
      case Field::kDefaultTcp:
      case Field::kDefaultUdp:
      case Field::kTcp:
      case Field::kUdp:
      case Field::kEnabled:
        return Kind::kBoolean;
      default:
        return Kind::kText;
    }
  }

  bool wrongKind(Kind got) {
    return fail(fmt::format("{}应为{}，不能是{}", subject(), kindName(wanted()), kindName(got)));
  }

  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }

  std::vector<Scope> scopes_;
  Field field_ = Field::kUnknown;
  int skip_ = 0;  // depth inside a container under an unknown key

 public:
  // Room reserved for the rule list up front: growing a large list by
  // doubling would hold two copies of it next to the file text.
  size_t rule_capacity = 0;
};

}  // namespace

util::Result<Config> parseStore(std::string_view bytes) {
  if (bytes.empty()) return util::Fail("文件为空");
  // The reader would skip a byte-order mark silently; the store never has one
  // and a file that does was not written as plain JSON.
  if (bytes.starts_with(kBom)) return util::Fail("文件以字节顺序标记（BOM）开头，不是纯 JSON");

  std::optional<std::string> mended = mendJsonStrings(bytes);
  std::string_view text = mended ? std::string_view(*mended) : bytes;

  StoreReader reader;
  // Every rule is an object, so the braces bound the count; the cap keeps a
  // file of braces inside strings from reserving more than it could hold.
  reader.rule_capacity =
      std::min(static_cast<size_t>(std::count(text.begin(), text.end(), '{')), text.size() / 128);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return util::Fail(std::string(e.what()));
  }
  if (!ok) return util::Fail(reader.error.empty() ? std::string("JSON 无效") : reader.error);
  return std::move(reader.config);
}

}  // namespace portvane::config

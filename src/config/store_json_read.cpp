// Reading the store: a streaming pass of the JSON reader's events straight
// into the records, through the store's field tables, so that large stores
// load without building a document tree first. Reading is more forgiving
// than writing (any layout, keys in any letter case, unknown keys ignored)
// because stores are edited by hand. The checks on the file as a whole are
// parseStore's (store_json_parse.cpp).
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store_internal.h"
#include "config/store_schema.h"
#include "util/text.h"

namespace portvane::config {

namespace {

// The JSON reader's error for a number beyond the range of a double.
constexpr int kNumberOverflow = 406;

enum class Kind : uint8_t { kText, kInteger, kNumber, kBoolean, kObject, kArray };
constexpr std::string_view kKindNames[] = {"字符串", "整数", "数字", "布尔值", "对象", "数组"};
std::string_view kindName(Kind kind) { return kKindNames[static_cast<size_t>(kind)]; }

using RuleList = std::optional<std::vector<Rule>>;

// The kind of value a member takes; the document and each rule are objects.
constexpr Kind kindOf(std::monostate) { return Kind::kObject; }
constexpr Kind kindOf(std::string*) { return Kind::kText; }
constexpr Kind kindOf(int64_t*) { return Kind::kInteger; }
constexpr Kind kindOf(bool*) { return Kind::kBoolean; }
constexpr Kind kindOf(Defaults*) { return Kind::kObject; }
constexpr Kind kindOf(RuleList*) { return Kind::kArray; }

// An open container: a record being filled, or the rule list.
using Place = std::variant<Config*, Defaults*, Rule*, std::vector<Rule>*>;

// The member that the next value goes to; none under a key that no field
// answers to, for the document itself and for an element of the rule list.
using Target = std::variant<std::monostate, std::string*, int64_t*, bool*, Defaults*, RuleList*>;

// The SAX handler: every event lands directly in `config`, through the
// store's field tables.
class StoreReader {
 public:
  using json = nlohmann::json;

  Config config;
  JsonReading reading;  // the outcome, apart from the records

  bool null() {
    if (skip_ > 0) return true;
    if (scopes_.empty()) return true;  // a null document is an empty store
    if (std::vector<Rule>* list = inList()) {
      list->emplace_back();  // a null rule is an empty rule
      return true;
    }
    // A null value leaves the field empty.
    std::visit(
        [](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::monostate>) *member = {};
        },
        target_);
    return true;
  }

  bool boolean(bool value) { return put(value, Kind::kBoolean); }
  bool number_integer(json::number_integer_t value) {
    return put(static_cast<int64_t>(value), Kind::kNumber);
  }
  bool string(json::string_t& value) { return put(std::move(value), Kind::kText); }

  bool number_unsigned(json::number_unsigned_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return number_integer(static_cast<int64_t>(value));
    }
    return numberBeyondInteger(std::to_string(value));
  }

  bool number_float(json::number_float_t, const json::string_t& token) {
    // In a second reading every double is a marker standing for the next
    // number as written (store_json_parse.cpp).
    std::string_view text = token;
    if (next_written_ < written_numbers.size()) text = written_numbers[next_written_++];
    return numberBeyondInteger(text);
  }

  bool binary(json::binary_t&) { return fail("不支持二进制值"); }

  bool start_object(std::size_t) {
    if (skipContainer()) return true;
    if (scopes_.empty()) {
      enter(&config);
      return true;
    }
    if (std::vector<Rule>* list = inList()) {
      enter(&list->emplace_back());
      return true;
    }
    if (Defaults* defaults = slot<Defaults>()) {
      *defaults = Defaults{};  // a repeated key replaces the earlier object
      enter(defaults);
      return true;
    }
    return wrongKind(Kind::kObject);
  }

  bool start_array(std::size_t) {
    if (skipContainer()) return true;
    if (RuleList* rules = slot<RuleList>()) {
      rules->emplace();
      rules->value().reserve(rule_capacity);
      enter(&rules->value());
      return true;
    }
    return wrongKind(Kind::kArray);
  }

  bool end_object() { return end(); }
  bool end_array() { return end(); }

  bool key(json::string_t& name) {
    if (skip_ > 0) return true;
    target_ = {};
    target_key_ = {};
    std::visit(
        [&](auto* at) {
          // Keys come only in objects, so never in the rule list.
          if constexpr (StoreRecord<std::remove_pointer_t<decltype(at)>>) {
            const auto fields = FieldsOf(*at);
            if (int i = FindField(fields, name); i >= 0) {
              target_key_ = fields[i].key;
              std::visit([&](auto member) { target_ = &(at->*member); }, fields[i].member);
            }
          }
        },
        scopes_.back().at);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_read,
                   const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag: the rest
    // says where and what.
    std::string_view what = ex.what();
    if (size_t close = what.find("] "); what.starts_with('[') && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    reading.error = std::string(what);
    reading.stopped_at = position;
    reading.stopped_after = last_read;
    reading.overflowed = ex.id == kNumberOverflow;
    return false;
  }

  // Room reserved for the rule list up front: growing a large list by
  // doubling would hold two copies of it next to the file text.
  size_t rule_capacity = 0;
  // In a second reading, the numbers that the markers stand for, in order.
  std::span<const std::string_view> written_numbers;

 private:
  struct Scope {
    Place at;
    std::string_view key;  // the field that opened it; "" for the document and a rule
  };

  // True for a value under a key that no field answers to.
  bool ignored() const {
    return !scopes_.empty() && inList() == nullptr &&
           std::holds_alternative<std::monostate>(target_);
  }

  // Opens a container; the key that named it (if any) is used up.
  void enter(Place at) {
    scopes_.push_back({at, target_key_});
    target_ = {};
    target_key_ = {};
  }

  // True, counting it, for a container opened where its content is ignored.
  bool skipContainer() {
    if (skip_ == 0 && !ignored()) return false;
    ++skip_;
    return true;
  }

  bool end() {
    if (skip_ > 0) {
      --skip_;
    } else {
      scopes_.pop_back();
      // The value under the key that opened this container is complete.
      target_ = {};
      target_key_ = {};
    }
    return true;
  }

  // The rule list, when the next value is one of its elements.
  std::vector<Rule>* inList() const {
    if (scopes_.empty()) return nullptr;
    auto* list = std::get_if<std::vector<Rule>*>(&scopes_.back().at);
    return list != nullptr ? *list : nullptr;
  }

  // The member of type T that the current key names, or null.
  template <class T>
  T* slot() const {
    T* const* member = std::get_if<T*>(&target_);
    return member != nullptr ? *member : nullptr;
  }

  template <class T>
  bool put(T value, Kind got) {
    if (skip_ > 0 || ignored()) return true;
    if (T* member = slot<T>()) {
      *member = std::move(value);
      return true;
    }
    return wrongKind(got);
  }

  // Where the current value sits, as a reader of the file would name it:
  // keys joined by dots, list positions in brackets.
  std::string path() const {
    if (scopes_.empty()) return "文档顶层";
    std::string p;
    auto name = [&](std::string_view key) {
      if (!p.empty()) p += '.';
      p += key;
    };
    // The document itself has no name; each container below it is named by
    // its key, or by its position in the list that holds it.
    for (size_t i = 1; i < scopes_.size(); ++i) {
      if (auto* list = std::get_if<std::vector<Rule>*>(&scopes_[i - 1].at)) {
        p += fmt::format("[{}]", (*list)->size() - 1);
      } else {
        name(scopes_[i].key);
      }
    }
    if (std::vector<Rule>* list = inList()) {
      p += fmt::format("[{}]", list->size());  // the element about to be added
    } else {
      name(target_key_);
    }
    return p;
  }

  // A number that no integer field takes, as written: with a fraction or an
  // exponent, or beyond 64 bits.
  bool numberBeyondInteger(std::string_view text) {
    if (skip_ > 0 || ignored()) return true;
    if (slot<int64_t>() == nullptr) return wrongKind(Kind::kNumber);
    if (text.find_first_of(".eE") == std::string_view::npos) {
      return failHere(fmt::format("的值 {} 超出 64 位有符号整数的范围", text));
    }
    return failHere(fmt::format("应为整数，不能是带小数或指数的数字 {}", text));
  }

  bool wrongKind(Kind got) {
    Kind wanted = std::visit([](auto member) { return kindOf(member); }, target_);
    return failHere(fmt::format("应为{}，不能是{}", kindName(wanted), kindName(got)));
  }

  // Every message about a value starts with where it sits, as the subject
  // of the sentence: a Latin key path is set off from the Chinese text by a
  // space, a Chinese name is not.
  bool failHere(std::string_view predicate) {
    std::string message = path();
    if (static_cast<unsigned char>(message.back()) < 0x80) message += ' ';
    message += predicate;
    return fail(std::move(message));
  }

  bool fail(std::string message) {
    reading.error = std::move(message);
    return false;
  }

  std::vector<Scope> scopes_;
  Target target_;
  std::string_view target_key_;  // the field's key as written by the writer
  int skip_ = 0;                 // depth inside a container under an unknown key
  size_t next_written_ = 0;
};

}  // namespace

JsonReading readStoreJson(std::string_view json, size_t rule_capacity,
                          std::span<const std::string_view> written_numbers) {
  StoreReader reader;
  reader.rule_capacity = rule_capacity;
  reader.written_numbers = written_numbers;
  try {
    if (nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &reader,
                                  nlohmann::json::input_format_t::json, /*strict=*/true)) {
      reader.reading.config = std::move(reader.config);
    } else if (reader.reading.error.empty()) {
      reader.reading.error = "JSON 无效";
    }
  } catch (const std::exception& e) {
    reader.reading.error = e.what();
  }
  return std::move(reader.reading);
}

}  // namespace portvane::config

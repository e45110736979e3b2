// Environment variables changed for the life of one object and restored
// afterwards, for tests of code that reads the process's environment.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace portvane::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }
  // Set for a value, Unset for nullptr.
  void Assign(const std::string& name, const char* value) {
    if (value == nullptr) {
      Unset(name);
    } else {
      Set(name, value);
    }
  }

 private:
  // The value from before the first change is the one to restore.
  void save(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace portvane::testing

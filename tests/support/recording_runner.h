// A runner for in-process tests: it starts nothing, records every call and
// answers from canned results.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/runner.h"

namespace portvane::testing {

class RecordingRunner : public util::Runner {
 public:
  // Makes `program` exist; unless answered otherwise it exits 0 silently.
  void Install(const std::string& program) { installed_.insert(program); }
  void Uninstall(const std::string& program) { installed_.erase(program); }
  // The result for one exact call ("ss -lntup"), or for every call of a
  // program that has no answer of its own ("systemctl").
  void Answer(const std::string& call, util::RunResult result) {
    answers_[call] = std::move(result);
  }
  static util::RunResult Exited(int code, std::string out = "", std::string err = "") {
    util::RunResult r;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }

  util::RunResult Run(std::string_view program, const std::vector<std::string>& args,
                      std::chrono::milliseconds = std::chrono::milliseconds::zero()) override {
    std::string call(program);
    for (const auto& a : args) call += " " + a;
    calls_.push_back(call);
    if (!installed_.contains(std::string(program))) {
      util::RunResult missing;
      missing.start_error =
          "exec: \"" + std::string(program) + "\": executable file not found in $PATH";
      return missing;
    }
    if (auto it = answers_.find(call); it != answers_.end()) return it->second;
    if (auto it = answers_.find(std::string(program)); it != answers_.end()) return it->second;
    return Exited(0);
  }
  bool Exists(std::string_view program) override {
    return installed_.contains(std::string(program));
  }

  // Every call in order, as "program arg arg".
  const std::vector<std::string>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  std::set<std::string, std::less<>> installed_;
  std::map<std::string, util::RunResult> answers_;
  std::vector<std::string> calls_;
};

}  // namespace portvane::testing

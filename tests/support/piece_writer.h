// A writer that keeps every piece written to it separately and can fail one
// write, for tests of output that is streamed in bounded pieces.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/io.h"

namespace portvane::testing {

class PieceWriter : public util::Writer {
 public:
  static constexpr std::string_view kFailure = "write /dev/stdout: Broken pipe";

  // `fail_at`: the index of the write that fails (with kFailure); -1 for none.
  explicit PieceWriter(int fail_at = -1) : fail_at_(fail_at) {}
  util::Result<> Write(std::string_view bytes) override {
    ++calls_;
    if (static_cast<int>(pieces_.size()) == fail_at_) {
      ++failed_;
      return util::Fail(std::string(kFailure));
    }
    pieces_.emplace_back(bytes);
    return {};
  }
  const std::vector<std::string>& pieces() const { return pieces_; }
  int calls() const { return calls_; }
  int failed() const { return failed_; }
  std::string all() const {
    std::string text;
    for (const auto& p : pieces_) text += p;
    return text;
  }

 private:
  int fail_at_;
  int calls_ = 0;
  int failed_ = 0;
  std::vector<std::string> pieces_;
};

}  // namespace portvane::testing

// Module-private pieces of the realm download: the streamed HTTPS body, the
// progress line, extraction and the atomic installation of the executable.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "realm/curl_api.h"
#include "util/error.h"
#include "util/io.h"
#include "util/runner.h"

namespace portvane::realm {

// The whole exchange for one asset (connection, redirects, headers, body)
// must end within this many seconds.
inline constexpr long kDownloadTimeoutSeconds = 120;
// The tenth redirect response in a row fails the asset.
inline constexpr long kMaxRedirects = 9;

// Runs a clean-up step when the scope ends, on every way out.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The text of an exception kept by a callback of libcurl or libarchive, which
// are C and must not be unwound through: what() of a std::exception, else
// "unknown exception". `thrown` must hold an exception; the text lives as
// long as it does.
inline const char* exceptionText(const std::exception_ptr& thrown) noexcept {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A one-line progress display rewritten in place with "\r". Nothing is
// written when the writer is null.
class ProgressLine {
 public:
  explicit ProgressLine(util::Writer* out) : out_(out) {}
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Starts counting time for a new transfer.
  void Start();
  // Shows `received` of `total` bytes (total < 0 when unknown) and the rate;
  // redraws at most a few times a second unless `force`.
  void Update(uint64_t received, int64_t total, bool force = false);
  // Erases the line so that the next output starts on a clean line.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  util::Writer* out_;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
  bool drawn_ = false;
};

// The body of one HTTPS GET, pulled chunk by chunk. libcurl's multi interface
// is driven only while the reader asks for more, and a chunk that arrives
// while the previous one is still in use pauses the transfer, so at most one
// network chunk is held in memory however large the body is.
class HttpsBody {
 public:
  // Sends the GET for `url` and waits until the final response's headers are
  // in (redirects followed). Fails with libcurl's description of a
  // connection, TLS, redirect or time-limit failure, or with the error of
  // loading libcurl.
  static util::Result<std::unique_ptr<HttpsBody>> Get(const std::string& url,
                                                      ProgressLine* progress);
  ~HttpsBody();
  HttpsBody(const HttpsBody&) = delete;
  HttpsBody& operator=(const HttpsBody&) = delete;

  long status() const { return status_; }
  // The next piece of the body, valid until the following call; empty at the
  // end of a complete body. A transfer that breaks off fails.
  util::Result<std::string_view> Next();

 private:
  HttpsBody() = default;
  util::Result<> start(const std::string& url);
  // Runs the transfer until a chunk is waiting or the transfer has ended.
  util::Result<> pump();
  util::Error transferError(CURLcode code) const;
  // libcurl's write callback. Never throws: a failure ends the transfer with
  // CURLE_WRITE_ERROR and is kept in write_failure_ for transferError.
  static size_t onWrite(char* data, size_t size, size_t count, void* self) noexcept;

  const CurlApi* curl_ = nullptr;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  ProgressLine* progress_ = nullptr;
  std::string chunk_;
  bool handed_out_ = false;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  uint64_t received_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};
  std::exception_ptr write_failure_;
};

// Where one download puts its scratch files and its result.
struct InstallTarget {
  std::string realm_bin;  // the executable's path
  std::string bin_dir;    // created before the installation
  std::string tmp_dir;    // holds the private download directory
};

// Downloads the gzip-compressed tar archive at `url`, extracts its first
// entry named realm into a private temporary directory and installs it at
// target.realm_bin. Every temporary object is gone when it returns, also
// when a fatal signal ends the run.
util::Result<> downloadExtractInstall(const std::string& url, const InstallTarget& target,
                                      ProgressLine* progress);

// Removes "portvane-realm-*" directories in `tmp_dir` that a killed run left
// behind: real directories (not links) owned by root and older than a day.
void removeStaleDownloadDirs(const std::string& tmp_dir);

// The largest realm executable that extraction writes, in MiB. A release
// binary is a few MiB; the cap keeps a hostile or broken archive (a gzip
// bomb) from filling TMPDIR.
inline constexpr uint64_t kRealmLimitMiB = 256;

// The archive reading of downloadExtractInstall over bytes in memory, handed
// to the readers `chunk` bytes at a time (0: all at once) as a download
// would be: writes the first regular file named realm to `path`. An entry
// over `limit_mib` fails with "realm 文件超过 <limit_mib> MiB 上限" once its
// declared size or the bytes written pass it, leaving at most the limit
// written. For tests and fuzzing.
util::Result<> extractRealmFromMemory(std::string_view archive, size_t chunk,
                                      const std::string& path, uint64_t limit_mib = kRealmLimitMiB);

// The same over the pieces that `next` hands out, empty at the end, as the
// HTTPS body hands them out in a download. A failure or an exception of
// `next` ends the reading with its text.
util::Result<> extractRealmFromPieces(std::function<util::Result<std::string_view>()> next,
                                      const std::string& path, uint64_t limit_mib = kRealmLimitMiB);

// Copies `source` over `target` through "<target>.tmp.<random>" in the
// target's directory and a rename, leaving a complete 0755 file or the old
// content; the temporary name never survives.
util::Result<> installBinary(const std::string& source, const std::string& target);

// Runs `realm_bin` with "--version", then with "-h", each stopped after
// kVersionCheckLimit; fails with "realm 已安装，但执行版本检查失败" when
// neither exits with status 0 in time.
inline constexpr std::chrono::milliseconds kVersionCheckLimit{10'000};
util::Result<> verifyRealm(util::Runner& runner, const std::string& realm_bin,
                           std::chrono::milliseconds limit = kVersionCheckLimit);

// The error unless `base` starts with "https://" (scheme in any letter case).
util::Result<> checkReleaseBase(std::string_view base);

}  // namespace portvane::realm

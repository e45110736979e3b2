// The streamed HTTPS GET of one release asset, on libcurl's multi interface
// (loaded at the first download, see curl_api.h).
#include <string>

#include "realm/curl_api.h"
#include "realm/download_internal.h"
#include "util/path.h"

namespace portvane::realm {

namespace {

// How long one wait for socket activity may block before libcurl gets the
// chance to run its own timers (the overall time limit among them).
constexpr int kPollMillis = 1000;

}  // namespace

util::Result<std::unique_ptr<HttpsBody>> HttpsBody::Get(const std::string& url,
                                                        ProgressLine* progress) {
  std::unique_ptr<HttpsBody> body(new HttpsBody());
  body->progress_ = progress;
  if (auto started = body->start(url); !started) return util::Fail(started.error());
  // libcurl hands over no body bytes of the redirect responses it follows, so
  // the first body bytes, or the end of the transfer, mean that the final
  // response's headers are in.
  while (body->chunk_.empty() && !body->done_) {
    if (auto pumped = body->pump(); !pumped) return util::Fail(pumped.error());
  }
  if (body->done_ && body->result_ != CURLE_OK)
    return util::Fail(body->transferError(body->result_));
  body->curl_->easy_getinfo(body->easy_, CURLINFO_RESPONSE_CODE, &body->status_);
  return body;
}

HttpsBody::~HttpsBody() {
  // Handles exist only once the library is loaded.
  if (multi_ != nullptr && easy_ != nullptr) curl_->multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  if (multi_ != nullptr) curl_->multi_cleanup(multi_);
}

util::Result<> HttpsBody::start(const std::string& url) {
  auto api = curlApi();
  if (!api) return util::Fail(api.error());
  curl_ = *api;
  easy_ = curl_->easy_init();
  multi_ = curl_->multi_init();
  if (easy_ == nullptr || multi_ == nullptr) return util::Fail("curl: initialisation failed");

  // Only https, for the address and for every redirect: the archive becomes
  // an executable run as root, so it must never come over a channel that can
  // be altered on the way. Certificate and host name checks stay at
  // libcurl's default (on). Proxies come from the environment, which libcurl
  // reads by itself (https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY).
  const std::string ca_file = util::EnvOr("SSL_CERT_FILE", "");
  const std::string ca_dir = util::EnvOr("SSL_CERT_DIR", "");
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_->easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_TIMEOUT, kDownloadTimeoutSeconds);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_WRITEFUNCTION, &HttpsBody::onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  if (!ca_file.empty()) set(CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) set(CURLOPT_CAPATH, ca_dir.c_str());
  if (code != CURLE_OK) return util::Fail(transferError(code));

  if (CURLMcode mcode = curl_->multi_add_handle(multi_, easy_); mcode != CURLM_OK) {
    return util::Fail(std::string("curl: ") + curl_->multi_strerror(mcode));
  }
  return {};
}

util::Result<std::string_view> HttpsBody::Next() {
  if (handed_out_) {
    chunk_.clear();  // keeps its capacity: one chunk's worth of memory, reused
    handed_out_ = false;
  }
  if (paused_) {
    // Resuming delivers the data held back while paused through onWrite.
    paused_ = false;
    if (CURLcode code = curl_->easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
      return util::Fail(transferError(code));
    }
  }
  while (chunk_.empty() && !done_) {
    if (auto pumped = pump(); !pumped) return util::Fail(pumped.error());
  }
  if (!chunk_.empty()) {
    handed_out_ = true;
    return std::string_view(chunk_);
  }
  if (result_ != CURLE_OK) return util::Fail(transferError(result_));
  return std::string_view();
}

util::Result<> HttpsBody::pump() {
  int running = 0;
  if (CURLMcode mcode = curl_->multi_perform(multi_, &running); mcode != CURLM_OK) {
    return util::Fail(std::string("curl: ") + curl_->multi_strerror(mcode));
  }
  int queued = 0;
  while (CURLMsg* msg = curl_->multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (running == 0) done_ = true;
  if (!chunk_.empty() || done_) return {};
  if (CURLMcode mcode = curl_->multi_poll(multi_, nullptr, 0, kPollMillis, nullptr);
      mcode != CURLM_OK) {
    return util::Fail(std::string("curl: ") + curl_->multi_strerror(mcode));
  }
  return {};
}

size_t HttpsBody::onWrite(char* data, size_t size, size_t count, void* self_ptr) noexcept {
  auto* self = static_cast<HttpsBody*>(self_ptr);
  try {
    size_t bytes = size * count;
    if (!self->chunk_.empty()) {
      // The reader still holds the previous chunk: let libcurl keep this one
      // and stop reading the socket until the reader asks again.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->chunk_.assign(data, bytes);
    self->received_ += bytes;
    if (self->progress_ != nullptr) {
      curl_off_t total = -1;
      self->curl_->easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      self->progress_->Update(self->received_, total);
    }
    return bytes;
  } catch (...) {
    // libcurl is C, so nothing may unwind through it (growing the chunk can
    // throw bad_alloc, and so can drawing the progress line). The transfer
    // ends with CURLE_WRITE_ERROR, and the chunk of the failed call is not
    // handed out.
    self->write_failure_ = std::current_exception();
    self->chunk_.clear();
    return CURL_WRITEFUNC_ERROR;
  }
}

util::Error HttpsBody::transferError(CURLcode code) const {
  std::string text = curl_->easy_strerror(code);
  // libcurl knows only that the write callback failed; the cause is ours.
  std::string detail(code == CURLE_WRITE_ERROR && write_failure_ ? exceptionText(write_failure_)
                                                                 : error_buffer_);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty() && detail != text) text += ": " + detail;
  return util::Error(std::move(text));
}

}  // namespace portvane::realm

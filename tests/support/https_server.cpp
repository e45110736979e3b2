// The local HTTPS test server: certificates and TLS from OpenSSL, a minimal
// HTTP/1.1 responder on a background thread.
#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

namespace portvane::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every setup or certificate failure ends up here; the prefixed std::runtime_error thrown from the
// constructor becomes a failure of the test.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("https test server: " + what);
}

// A fresh EC key on the P-256 curve for each certificate; a null result from OpenSSL means
// generation failed.
KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) die("key generation failed");
  return key;
}

// Builds one extension from its OpenSSL config text (such as "critical,CA:TRUE") in the context
// that names issuer and subject, and appends it at the end (-1). The local copy is freed because
// X509_add_ext stores its own duplicate.
void addExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) die(std::string("bad extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when issuer is null (self-signed), otherwise a server certificate for
// 127.0.0.1 and localhost signed by the issuer.
CertPtr makeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new(), &X509_free);
  // Version value 2 is X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Eight random bytes with the top bit cleared, so the serial stays positive as a signed ASN.1
  // INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one hour before creation until 30 days after it, so the certificate is already
  // valid when the test starts.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("portvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed CA names its own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  addExt(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExt(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The server certificate is signed with the CA's key and the CA with its own key; X509_sign
  // returns 0 on failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    die("signing failed");
  }
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) die("cannot write " + path);
  bool ok = PEM_write_X509(f, cert) != 0;
  fclose(f);
  if (!ok) die("cannot write " + path);
}

// The route kinds a path can map to; handle() picks the answer by which alternative is held.
struct BytesRoute {
  std::string body;
  int status;
  std::string content_type;
};
struct RedirectRoute {
  std::string location;
  int status;
};
// The body sits behind a shared pointer, so copying the Route under the lock copies only the
// pointer, not a possibly large body.
struct TruncatedRoute {
  std::shared_ptr<const std::string> body;
  size_t cut;
};
struct FileRoute {
  std::string file;
};
struct GeneratedRoute {
  uint64_t size;
  std::function<void(uint64_t, std::span<char>)> fill;
};
using Route = std::variant<BytesRoute, RedirectRoute, TruncatedRoute, FileRoute, GeneratedRoute>;

// kPiece is the size of each streamed write; kMaxHeader bounds how much request head is read
// before the connection is dropped.
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kMaxHeader = 64 * 1024;

// Codes without an entry still get a reason phrase ("Status"), so any status passed to ServeBytes
// yields a well-formed status line.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Each SSL_write gets at most 1 MiB so the length fits in int. A result of 0 or less (peer gone,
// 30 s timeout) reports failure to the caller.
bool sslWriteAll(SSL* ssl, const char* data, size_t size) {
  while (size > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Shared by the test thread and the server thread. mu guards routes and log; dir, ctx, listen_fd
// and port are set before the thread starts and are only read afterwards.
struct HttpsServer::Impl {
  std::string dir;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  std::vector<LoggedRequest> log;

  // Runs after ~HttpsServer has joined the thread, so nothing uses the socket or the context while
  // they are released.
  ~Impl() {
    if (listen_fd >= 0) close(listen_fd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  void set(const std::string& path, Route route) {
    std::lock_guard lock(mu);
    routes[path] = std::move(route);
  }

  // Handles connections strictly one after another: the next accept waits until the current one is
  // answered and closed.
  void serve() {
    for (;;) {
      int fd = accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listening socket was shut down
      }
      // A stalled client must not hold the server (and the test's end)
      // forever.
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A TLS close_notify is sent only when handle() answered completely. A truncated answer
      // therefore ends with a bare TCP close.
      bool clean = false;
      if (SSL_accept(ssl) == 1) clean = handle(ssl);
      if (clean) SSL_shutdown(ssl);
      SSL_free(ssl);
      close(fd);
      // OpenSSL's error queue is per thread; clearing it keeps one connection's errors from
      // showing up on the next.
      ERR_clear_error();
    }
  }

  // One request on one connection; false when the connection is to be
  // dropped without a TLS close (a truncated answer, a broken client).
  bool handle(SSL* ssl) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head. Once more than kMaxHeader bytes have arrived
    // without one, the connection is dropped.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHeader) return false;
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    // Anything after the blank line, such as a request body, is discarded.
    head.resize(head.find("\r\n\r\n"));
    LoggedRequest request;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "GET /a.tar.gz?x=1 HTTP/1.1", sp1 is 3 and sp2 is 17, so target is "/a.tar.gz?x=1" and
    // path is "/a.tar.gz". A request line without two spaces drops the connection.
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
    request.method = first.substr(0, sp1);
    std::string target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = target.substr(0, target.find('?'));
    // When the head is only the request line, pos starts at head.size() and no headers are parsed.
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        // Header names are lowercased, only leading spaces are stripped from values, and the
        // multimap keeps repeated headers.
        size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace(lower(line.substr(0, colon)),
                                value == std::string::npos ? "" : line.substr(value));
      }
      // Past the last line, end is head.size(), so pos moves beyond it and the loop stops.
      pos = end + 2;
    }

    // A path without a route gets 404 with an empty text/plain body.
    Route route = BytesRoute{"", 404, "text/plain"};
    {
      std::lock_guard lock(mu);
      log.push_back(request);
      auto it = routes.find(request.path);
      if (it != routes.end()) route = it->second;
    }

    // Every answer carries Content-Length and "Connection: close". `extra` must end in CRLF, and
    // the final CRLF closes the head.
    auto header = [](int status, uint64_t length, const std::string& extra) {
      return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
             "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n" + extra +
             "\r\n";
    };
    if (auto* r = std::get_if<BytesRoute>(&route)) {
      std::string out =
          header(r->status, r->body.size(), "Content-Type: " + r->content_type + "\r\n") + r->body;
      return sslWriteAll(ssl, out.data(), out.size());
    }
    if (auto* r = std::get_if<RedirectRoute>(&route)) {
      std::string out = header(r->status, 0, "Location: " + r->location + "\r\n");
      return sslWriteAll(ssl, out.data(), out.size());
    }
    // Announces the full body length but sends only min(cut, size) bytes. Returning false skips
    // the TLS close, so the client sees an early end. Write results are ignored here.
    if (auto* r = std::get_if<TruncatedRoute>(&route)) {
      std::string out = header(200, r->body->size(), "Content-Type: application/gzip\r\n");
      sslWriteAll(ssl, out.data(), out.size());
      sslWriteAll(ssl, r->body->data(), std::min(r->cut, r->body->size()));
      return false;
    }
    // A file that cannot be opened or sized is answered with 500 and an empty body.
    if (auto* r = std::get_if<FileRoute>(&route)) {
      std::ifstream in(r->file, std::ios::binary);
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(r->file, ec);
      if (!in || ec) {
        std::string out = header(500, 0, "");
        return sslWriteAll(ssl, out.data(), out.size());
      }
      std::string out = header(200, size, "Content-Type: application/gzip\r\n");
      if (!sslWriteAll(ssl, out.data(), out.size())) return false;
      std::vector<char> piece(kPiece);
      // The read that reaches end of file fails but still sets gcount, so the last partial piece
      // is sent. A 100 KiB file goes out as 64 KiB, then 36 KiB.
      while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        if (!sslWriteAll(ssl, piece.data(), static_cast<size_t>(in.gcount()))) return false;
      }
      return true;
    }
    // The only alternative left is GeneratedRoute.
    auto& g = std::get<GeneratedRoute>(route);
    std::string out = header(200, g.size, "Content-Type: application/octet-stream\r\n");
    if (!sslWriteAll(ssl, out.data(), out.size())) return false;
    std::vector<char> piece(kPiece);
    // For size 150000, fill is called for pieces of 65536, 65536 and 18928 bytes at offsets 0,
    // 65536 and 131072.
    for (uint64_t offset = 0; offset < g.size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, g.size - offset));
      g.fill(offset, std::span<char>(piece.data(), n));
      if (!sslWriteAll(ssl, piece.data(), n)) return false;
      offset += n;
    }
    return true;
  }
};

// The order matters: keys and certificates first, then the TLS context, then the listening socket,
// and the serving thread last.
HttpsServer::HttpsServer(const std::string& dir) : impl_(std::make_unique<Impl>()) {
  // Writing to a client that has hung up must fail the write, not end the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  impl_->dir = dir;
  std::filesystem::create_directories(dir);

  KeyPtr ca_key = makeKey();
  CertPtr ca = makeCert(ca_key.get(), "portvane test CA", nullptr, nullptr);
  KeyPtr server_key = makeKey();
  CertPtr server_cert = makeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get());
  // Only the CA certificate goes to disk; the server key and certificate stay in memory in the
  // SSL_CTX.
  writeCert(CaFile(), ca.get());

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (impl_->ctx == nullptr || SSL_CTX_use_certificate(impl_->ctx, server_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, server_key.get()) != 1) {
    die("cannot set up TLS");
  }

  // SOCK_CLOEXEC closes the listening socket in programs the tests exec.
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, and getsockname then reads back the port it chose.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 ||
      bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, 64) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("cannot listen on 127.0.0.1");
  }
  // The thread gets the raw Impl pointer. It stays valid because the destructor joins the thread
  // before impl_ is released.
  impl_->port = ntohs(addr.sin_port);
  // Listening already: a client may connect at once, and the connection
  // waits in the backlog until the thread accepts it.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

HttpsServer::~HttpsServer() {
  // Shutting the listening socket down wakes the blocked accept.
  shutdown(impl_->listen_fd, SHUT_RDWR);
  // Joining here, before impl_ is destroyed, is what keeps the raw Impl pointer held by the thread
  // valid.
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpsServer::port() const { return impl_->port; }

std::string HttpsServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

std::string HttpsServer::CaFile() const { return impl_->dir + "/ca.pem"; }

void HttpsServer::ServeBytes(const std::string& path, std::string body, int status,
                             std::string content_type) {
  impl_->set(path, BytesRoute{std::move(body), status, std::move(content_type)});
}

void HttpsServer::ServeStatus(const std::string& path, int status) {
  impl_->set(path, BytesRoute{"", status, "text/plain"});
}

void HttpsServer::ServeRedirect(const std::string& path, const std::string& location, int status) {
  impl_->set(path, RedirectRoute{location, status});
}

void HttpsServer::ServeRedirectChain(const std::string& path, int hops, const std::string& target) {
  std::string from = path;
  for (int i = 1; i <= hops; ++i) {
    std::string to = i == hops ? target : path + ".hop" + std::to_string(i);
    ServeRedirect(from, BaseUrl() + to);
    from = to;
  }
}

void HttpsServer::ServeTruncated(const std::string& path, std::string body, size_t cut) {
  impl_->set(path, TruncatedRoute{std::make_shared<const std::string>(std::move(body)), cut});
}

void HttpsServer::ServeFile(const std::string& path, const std::string& file) {
  impl_->set(path, FileRoute{file});
}

void HttpsServer::ServeGenerated(const std::string& path, uint64_t size,
                                 std::function<void(uint64_t, std::span<char>)> fill) {
  impl_->set(path, GeneratedRoute{size, std::move(fill)});
}

// A copy taken under the lock, so the caller can read it while the server keeps logging.
std::vector<LoggedRequest> HttpsServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> HttpsServer::RequestedPaths() const {
  std::vector<std::string> paths;
  for (const auto& r : Requests()) paths.push_back(r.path);
  return paths;
}

// Only the log is cleared; routes stay as they are.
void HttpsServer::ClearLog() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// A new key and a self-signed CA unrelated to any server instance, written as PEM to `file`.
void HttpsServer::WriteUnrelatedCa(const std::string& file) {
  KeyPtr key = makeKey();
  CertPtr ca = makeCert(key.get(), "unrelated test CA", nullptr, nullptr);
  writeCert(file, ca.get());
}

}  // namespace portvane::testing

// A real HTTPS server on 127.0.0.1 for tests, with its own CA and server
// certificate made at run time.
//
// Usage:
//   HttpsServer server(root + "/https");          // certificates go there
//   setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
//   server.ServeBytes("/a.tar.gz", bytes);
//   ... GET server.BaseUrl() + "/a.tar.gz" ...
//   EXPECT_EQ(server.RequestedPaths(), std::vector<std::string>{"/a.tar.gz"});
//
// The server binds a free port of 127.0.0.1 (port 0) and serves from a
// background thread until destroyed, one connection at a time (HTTP/1.1,
// "Connection: close" on every answer). The certificate is valid for
// IP:127.0.0.1 and DNS:localhost and is signed by a CA written to CaFile();
// nothing else trusts that CA. Routes are matched on the exact path (without
// the query); a path without a route answers 404 with an empty body. Every
// request that reaches the HTTP layer is logged before it is answered
// (CONNECT requests of a proxy never reach it; the tunnelled GET does).
// SIGPIPE is ignored process-wide so that a client that stops reading
// cannot kill the test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace portvane::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // as received
};

class HttpsServer {
 public:
  // Creates `dir` when missing, writes ca.pem into it and starts serving.
  // Throws std::runtime_error when the certificates or the socket cannot be
  // made (gtest reports that as a failure of the test).
  explicit HttpsServer(const std::string& dir);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const;
  std::string BaseUrl() const;  // "https://127.0.0.1:<port>", no trailing "/"
  std::string CaFile() const;   // PEM of the CA that signed the server certificate

  // Routes; a later call for the same path replaces the earlier route.
  // `body` with `status` (any code, 200 by default).
  void ServeBytes(const std::string& path, std::string body, int status = 200,
                  std::string content_type = "application/gzip");
  // An empty body with `status` (404, 500, ...).
  void ServeStatus(const std::string& path, int status);
  // A redirect to `location`, which may be any absolute address (an http://
  // one included) or a path of this server.
  void ServeRedirect(const std::string& path, const std::string& location, int status = 302);
  // `hops` redirects in a row: path -> path.hop1 -> ... -> path.hop<hops-1>
  // -> `target` (a path of this server); hops == 0 serves nothing.
  void ServeRedirectChain(const std::string& path, int hops, const std::string& target);
  // Announces the whole length of `body` in Content-Length but closes the
  // connection after the first `cut` bytes.
  void ServeTruncated(const std::string& path, std::string body, size_t cut);
  // Streams a file from disk piece by piece (never held whole).
  void ServeFile(const std::string& path, const std::string& file);
  // Streams `size` bytes, produced piece by piece by fill(offset, piece).
  void ServeGenerated(const std::string& path, uint64_t size,
                      std::function<void(uint64_t offset, std::span<char> piece)> fill);

  std::vector<LoggedRequest> Requests() const;
  std::vector<std::string> RequestedPaths() const;
  void ClearLog();

  // Writes a self-signed CA certificate (PEM) that has nothing to do with
  // any server, for tests of an untrusted certificate.
  static void WriteUnrelatedCa(const std::string& file);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace portvane::testing

// An HTTP/1.1 server for both of the service's listeners: cpp-httplib
// parses requests and routes them; this class owns the connections. It
// does the TLS handshake itself (optionally requiring a client certificate
// from a given CA), caps the number of connections, and bounds every
// connection in time, so that a slow, stalled or greedy client costs one
// connection slot for a bounded time and nothing else.
//
// Thread safety: set up (routes, limits) before start(); stop() may be
// called from any thread, once.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

// The Debian build of cpp-httplib is compiled with OpenSSL support.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

namespace corvel {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A TLS server context with the certificate (chain) and key in PEM files.
// With a non-empty `client_ca`, clients must show a certificate that chains
// to it. Null with *error naming the file and the reason on failure.
SslCtxPtr make_server_context(const std::string& cert, const std::string& key,
                              const std::string& client_ca, std::string* error);

struct ServerLimits {
  int workers = 8;                 // connections served at once
  int max_connections = 256;       // served plus waiting; more are closed at once
  double handshake_timeout = 10;   // seconds for the TLS handshake
  double io_timeout = 10;          // seconds any single read or write may wait
  double connection_timeout = 60;  // seconds a connection may live in all
  size_t max_body = 1 << 20;       // bytes; larger bodies get 413
};

class HttpServer : public httplib::Server {
 public:
  // `ctx` null: plain HTTP.
  HttpServer(SslCtxPtr ctx, ServerLimits limits);
  ~HttpServer() override;

  // Binds host:port (port 0: any free port). Returns the port, or -1 with
  // *error set.
  int bind(const std::string& host, int port, std::string* error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();

  // Counters, for the log and for tests.
  long refused_connections() const { return refused_.load(); }
  long failed_handshakes() const { return failed_handshakes_.load(); }

 private:
  class Pool;
  bool process_and_close_socket(socket_t sock) override;

  SslCtxPtr ctx_;
  const ServerLimits limits_;
  std::atomic<int> open_{0};  // connections accepted and not yet closed
  std::atomic<long> refused_{0};
  std::atomic<long> failed_handshakes_{0};
  std::thread thread_;
};

// "::ffff:1.2.3.4" -> "1.2.3.4"; other addresses unchanged.
std::string plain_address(const std::string& address);

}  // namespace corvel

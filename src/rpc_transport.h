// The transport of mode "cli": XML-RPC calls over HTTPS with mutual TLS.
//
// Only a node's local master posts to the corvel server, so this code and
// the libraries it needs (libcurl with its TLS stack, OpenSSL, libxml2) live
// in a module of their own, RPC_TRANSPORT_FILE in the agent root, that the
// local master's RpcClient loads at start-up. The other ranks never map them.
//
// The module and the agent are built together from this tree: the interface
// between them is the C++ class RpcTransport, reached through the one
// exported function RPC_TRANSPORT_ENTRY, whose name carries the version of
// this interface (change both when the interface changes). Nothing thrown
// crosses it. The module takes the agent's logger and two helpers of the
// utils unit from the executable that loads it (src/module_imports.list).
//
// This header needs no header of those libraries.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace agent {

inline constexpr const char* RPC_TRANSPORT_FILE = "librpc_transport.so";
inline constexpr const char* RPC_TRANSPORT_ENTRY = "agent_rpc_transport_v1";

// TLS material that cannot be loaded; what() names the file and the reason.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Time limits of one HTTPS exchange, in seconds.
struct RpcTimeouts {
  long connect_s = 10;
  long total_s = 30;
};

// A TLS client context and the calls made with it. Thread-safe: call() may
// run on several threads at once; the context is only read.
class RpcTransport {
 public:
  virtual ~RpcTransport() = default;
  // Calls corvel(func, text) at https://<host>/RPC2 (host: "address:port")
  // on a connection of its own, closed afterwards. True when the answer came
  // with HTTP status 200 and was a methodResponse with one value, *truth
  // set to that value's truth; otherwise false with *error saying why (the
  // exchange, the status, a fault or a malformed answer).
  virtual bool call(const std::string& host, const std::string& func, const std::string& text,
                    bool* truth, std::string* error) const = 0;
};

// The module's entry point: builds the TLS context from cert_dir (the
// velkor directory) with key_password (every byte of it). Null, with *error
// naming the file and the reason, when the material cannot be loaded. The
// caller owns the result.
using RpcTransportEntry = RpcTransport* (*)(const std::string& cert_dir,
                                            const std::string& key_password,
                                            const RpcTimeouts& timeouts, std::string* error);

// Client certificate, private key, trust store and TLS session cache, made
// once and handed to every connection. Only the session cache changes after
// construction; apply() and the connections may run on several threads at
// once (the shared trust store and the session cache lock themselves).
class TlsContext {
 public:
  // Loads <cert_dir>/debugger_client.pem (the certificate, then any
  // intermediates to send with it), <cert_dir>/client.key (with the key
  // password, all of its bytes) and every CA of <cert_dir>/debugger_ca.pem,
  // and makes the trust store: those CAs and the platform's default ones
  // where there are any (none is no error). Throws TlsSetupError.
  TlsContext(const std::string& cert_dir, const std::string& key_password);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Prepares an OpenSSL SSL_CTX (passed as void* so that callers need no
  // OpenSSL header) for one connection to `address` (an IP address): the
  // client certificate with its chain and key; the trust store, shared,
  // not copied; and
  // the rule that the server's certificate names `address` among its
  // subject alternative names. Returns false on failure.
  bool apply(void* ssl_ctx, const std::string& address) const;

  // The libcurl share (CURLSH*, null when it could not be made) that holds
  // the TLS sessions servers gave this context's connections: a connection
  // that uses it resumes the session of the one before it to the same
  // server, still a fresh connection but without the certificate checks
  // and signatures of a full handshake. Safe to use from several threads.
  void* sessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTPS connection (a libcurl easy handle that never reuses or shares
// its connection); closed when destroyed.
class DevHTTPSConnection {
 public:
  DevHTTPSConnection(std::string host, const TlsContext& context, const RpcTimeouts& timeouts);
  ~DevHTTPSConnection();
  DevHTTPSConnection(const DevHTTPSConnection&) = delete;
  DevHTTPSConnection& operator=(const DevHTTPSConnection&) = delete;

  const std::string& host() const { return host_; }
  // The host without its port: the address the server's certificate names.
  const std::string& address() const { return address_; }
  const TlsContext& context() const { return context_; }
  // POSTs body to path; on success fills *status and *response. Returns
  // false with *error set when the exchange fails (connect, TLS, timeout).
  bool post(const std::string& path, const std::string& content_type, const std::string& body,
            long* status, std::string* response, std::string* error);

 private:
  std::string host_;
  std::string address_;
  const TlsContext& context_;
  void* curl_;  // CURL*
};

// Holds at most one connection, for the host it was made for.
class DevTransport {
 public:
  DevTransport(const TlsContext& context, const RpcTimeouts& timeouts)
      : context_(context), timeouts_(timeouts) {}
  DevHTTPSConnection& make_connection(const std::string& host);

 private:
  const TlsContext& context_;
  const RpcTimeouts timeouts_;
  std::unique_ptr<DevHTTPSConnection> connection_;
};

// Builds the XML-RPC methodCall document for method(params...) with string
// parameters.
std::string xmlrpc_request(const std::string& method, const std::string& param1,
                           const std::string& param2);
// Parses a methodResponse. Returns true when the document is a response with
// one value, setting *truth to that value's truth (false, 0, "", empty array
// or struct, nil are false). A fault or a malformed document returns false
// with *error set.
bool xmlrpc_parse_response(const std::string& document, bool* truth, std::string* error);

}  // namespace agent

// Report client of mode "cli".
//
// On the local master each payload goes to the corvel server as one XML-RPC
// call corvel(func, json_text) at https://ip:port/RPC2, over mutual TLS, on
// a fresh connection per post. On any other rank the payload's JSON text is
// written to the local master's collection socket.
//
// post_to_corvel is safe to call from several threads at once on the local
// master: the TLS material is loaded once and only read afterwards.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "corvel_client.h"
#include "uds_client.h"

namespace agent {

// TLS material that cannot be loaded; what() names the file and the reason.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Client certificate, private key and CA certificate, loaded once and handed
// to every connection. Immutable after construction.
class TlsContext {
 public:
  // Loads <cert_dir>/debugger_client.pem (the certificate, then any
  // intermediates to send with it), <cert_dir>/client.key (with the key
  // password, all of its bytes) and every CA of <cert_dir>/debugger_ca.pem.
  // Throws TlsSetupError.
  TlsContext(const std::string& cert_dir, const std::string& key_password);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Prepares an OpenSSL SSL_CTX (passed as void* so that callers need no
  // OpenSSL header) for one connection to `address` (an IP address): the
  // client certificate with its chain and key; as trust anchors the CAs of
  // debugger_ca.pem and the platform's default CAs where there are any; and
  // the rule that the server's certificate names `address` among its
  // subject alternative names. Returns false on failure.
  bool apply(void* ssl_ctx, const std::string& address) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One HTTPS connection (a libcurl easy handle that never reuses or shares
// its connection); closed when destroyed.
class DevHTTPSConnection {
 public:
  DevHTTPSConnection(std::string host, const TlsContext& context);
  ~DevHTTPSConnection();
  DevHTTPSConnection(const DevHTTPSConnection&) = delete;
  DevHTTPSConnection& operator=(const DevHTTPSConnection&) = delete;

  const std::string& host() const { return host_; }
  // The host without its port: the address the server's certificate names.
  const std::string& address() const { return address_; }
  const TlsContext& context() const { return context_; }
  // Connect and whole-exchange time limits, in seconds, of connections made
  // afterwards (10 and 30 unless changed). For tests.
  static void set_timeouts_for_test(long connect_s, long total_s);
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
  explicit DevTransport(const TlsContext& context) : context_(context) {}
  DevHTTPSConnection& make_connection(const std::string& host);

 private:
  const TlsContext& context_;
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

class RpcClient : public CorvelClient {
 public:
  // On the local master builds the TLS context (throws TlsSetupError); on
  // any other rank connects to server_path, retrying once a second without
  // limit.
  RpcClient(std::string ip, std::string port, std::string server_path, std::string task_name,
            std::string velkor_path);
  ~RpcClient() override;

  // Local master: true when the call was delivered and its result is true;
  // every failure is logged at ERROR and returns false. Other ranks: the
  // collection client's result.
  bool post_to_corvel(const std::string& func, const Json& data) override;

 private:
  std::unique_ptr<TlsContext> _get_ssl_context();

  std::string _cert_dir;
  std::unique_ptr<TlsContext> context;
  std::unique_ptr<UDSClient> uds_client;
};

}  // namespace agent

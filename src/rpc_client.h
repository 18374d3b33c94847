// Report client of mode "cli".
//
// On the local master each payload goes to the corvel server as one XML-RPC
// call corvel(func, json_text) at https://ip:port/RPC2, over mutual TLS, on
// a fresh connection per post. The transport lives in a module of its own
// (rpc_transport.h) that only the local master loads, in its constructor. On
// any other rank the payload's JSON text is written to the local master's
// collection socket.
//
// post_to_corvel is safe to call from several threads at once on the local
// master: the TLS material is loaded once and only read afterwards.
#pragma once

#include <memory>
#include <string>

#include "corvel_client.h"
#include "rpc_transport.h"
#include "uds_client.h"

namespace agent {

class RpcClient : public CorvelClient {
 public:
  // On the local master loads the transport module, RPC_TRANSPORT_FILE in
  // the parent directory of velkor_path (the agent root), and builds the TLS
  // context in it: throws std::runtime_error naming the module when it
  // cannot be loaded, and TlsSetupError when the TLS material cannot. On
  // any other rank connects to server_path, retrying once a second without
  // limit.
  RpcClient(std::string ip, std::string port, std::string server_path, std::string task_name,
            std::string velkor_path);
  ~RpcClient() override;

  // Local master: true when the call was delivered and its result is true;
  // every failure is logged at ERROR and returns false. Other ranks: the
  // collection client's result.
  bool post_to_corvel(const std::string& func, const Json& data) override;

  // Connect and whole-exchange time limits, in seconds, of the clients made
  // afterwards (10 and 30 unless changed). For tests.
  static void set_timeouts_for_test(long connect_s, long total_s);

 private:
  std::unique_ptr<RpcTransport> _get_ssl_context();

  std::string _cert_dir;
  std::unique_ptr<RpcTransport> context;  // the TLS context, in the module
  std::unique_ptr<UDSClient> uds_client;
};

}  // namespace agent

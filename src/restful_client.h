// Report client of mode "web".
//
// On the local master each payload's JSON text goes, with its REST path, to
// the web module's PostToCorvel. On any other rank it is written to the
// local master's collection socket.
//
// post_to_corvel is safe to call from several threads at once (the module
// accepts concurrent calls).
#pragma once

#include <memory>
#include <string>

#include "HTTPSClient.h"
#include "corvel_client.h"
#include "uds_client.h"

namespace agent {

class RestfulClient : public CorvelClient {
 public:
  // `module` is the loaded web module; required on the local master, unused
  // (may be null) elsewhere. On a rank that is not the local master the
  // constructor connects to server_path, retrying once a second without
  // limit.
  RestfulClient(std::string ip, std::string port, std::string server_path, std::string task_name,
                std::shared_ptr<HTTPSClient> module);

  bool post_to_corvel(const std::string& interface, const Json& data) override;

 private:
  std::shared_ptr<HTTPSClient> module_;
  std::unique_ptr<UDSClient> uds_client;
};

}  // namespace agent

// The service's end of the authenticated debug channel (serve
// --secure-debug). Agents started with --secure-debug keep their debug
// servers off the network: the agent accepts mutual-TLS connections on the
// rank's port and relays the one it authenticates to its debug server.
//
// For every connection attempt to a rank the channel connects to the agent
// over mutual TLS (the service's certificate and key as the client's; the
// rank's certificate must chain to the agents' CA, client_ca.pem), and hands
// LLDB a local end of a relay: a Unix socket in a directory of the state
// directory that only the service's user may enter, which accepts one
// connection, from this process only, and is removed as soon as it has.
// Never a listening TCP port.
//
// Thread safety: open() may be called from any thread, also at once; the
// relays run on one thread of the channel's own.
#pragma once

#include <memory>
#include <string>

#include "records.h"

namespace corvel {

struct SecureChannelOptions {
  double connect_timeout = 10;    // seconds for the TCP connection
  double handshake_timeout = 10;  // seconds for the TLS handshake
  double accept_timeout = 30;     // seconds LLDB has to connect to the relay
};

class SecureChannel {
 public:
  // Loads the certificate (chain) and key, and the CA the ranks'
  // certificates must chain to; makes `relay_dir` (mode 0700, emptied of
  // the sockets a previous run left). Null with *error naming the file or
  // directory and the reason.
  static std::unique_ptr<SecureChannel> create(const std::string& cert, const std::string& key,
                                               const std::string& ca,
                                               const std::string& relay_dir, std::string* error,
                                               SecureChannelOptions options = {});
  // Ends every relay. Let LLDB go of the ranks first, or their connections
  // break instead of detaching.
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Connects to the rank's agent at `endpoint` and returns the URL for LLDB
  // ("unix-connect://PATH"); blocks for the connection and the handshake.
  // "" with *error set when the rank cannot be reached or is refused.
  std::string open(const Endpoint& endpoint, std::string* error);

  struct Impl;

 private:
  explicit SecureChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel

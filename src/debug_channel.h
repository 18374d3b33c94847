// The authenticated debug channel (--secure-debug): the debug server never
// listens on the network. It serves one end of a socket pair; the agent
// listens on the rank's port, accepts mutual-TLS connections, refuses every
// peer whose certificate does not chain to velkor/debugger_ca.pem or does
// not name the corvel server's address, and relays the first authenticated
// connection to the debug server.
//
// The TLS side needs OpenSSL, which no agent without --secure-debug should
// map: it lives in a module of its own, DEBUG_CHANNEL_FILE in the agent
// root, loaded only in that mode. The module and the agent are built
// together from this tree; the interface between them is the class
// DebugChannel, reached through the one exported function
// DEBUG_CHANNEL_ENTRY, whose name carries the version of this interface
// (change both when the interface changes). Nothing thrown crosses it, and
// the module logs through the agent's logger, handed over as two function
// pointers.
//
// This header needs no OpenSSL header.
#pragma once

#include <string>

#include "log.h"

namespace agent {

inline constexpr const char* DEBUG_CHANNEL_FILE = "libdebug_channel.so";
inline constexpr const char* DEBUG_CHANNEL_ENTRY = "agent_debug_channel_v1";

struct DebugChannelSetup {
  std::string cert_dir;      // the velkor directory
  std::string key_password;  // every byte of it; may be empty
  std::string peer_address;  // the corvel server's IPv4 address (-a)
  // The agent's logger.
  bool (*log_enabled)(Level) = nullptr;
  void (*log_record)(Level, const char*, const char*, int, const char*, ...) = nullptr;
  void (*set_thread_name)(const std::string&) = nullptr;
  // How long a TLS handshake may take before the connection is dropped.
  int handshake_timeout_ms = 10000;
};

// One rank's channel: the TLS material, loaded once, and at most one
// serving at a time.
//
// Thread safety: serve() and stop() belong to one thread (the agent's main
// thread); the serving runs on a thread of the channel's own.
class DebugChannel {
 public:
  virtual ~DebugChannel() = default;  // stops serving
  // Starts serving on a thread of its own and returns at once. Takes both
  // descriptors: `listener`, a non-blocking listening TCP socket, and
  // `server`, the agent's end of the debug server's socket pair (made
  // non-blocking here; the debug server's end is left as it is). Connection
  // attempts are handled side by side; the first one whose peer is
  // authenticated becomes the session, and the listener is closed then
  // (later attempts find the port closed, as with a debug server that has
  // its client). Refused attempts are logged at WARNING with the peer's
  // address. The serving ends with the session (its end closes the debug
  // server's descriptor: the debug server ends as when its client goes),
  // when the debug server closes its end, or at stop(). False with *error
  // set when the thread cannot be started (both descriptors are then
  // closed).
  virtual bool serve(int listener, int server, std::string* error) = 0;
  // Ends the serving, if any: closes the listener, every connection and the
  // agent's end of the socket pair, and waits for the thread.
  virtual void stop() = 0;
};

// The module's entry point: loads <cert_dir>/debugger_client.pem (the
// agent's certificate, then any intermediates), <cert_dir>/client.key (with
// the key password) and <cert_dir>/debugger_ca.pem (the CAs the peer's
// certificate must chain to). Null, with *error naming the file and the
// reason, when the material cannot be loaded. The caller owns the result.
using DebugChannelEntry = DebugChannel* (*)(const DebugChannelSetup& setup, std::string* error);

}  // namespace agent

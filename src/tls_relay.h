// Moving bytes both ways between a TLS connection and a plain stream socket,
// for a poll loop: nothing here blocks. Both ends of the authenticated debug
// channel use it: the agent between the service's connection and its debug
// server, the service between a rank's connection and LLDB.
//
// Needs OpenSSL: it is built into the agent's debug channel module and into
// the service, never into the agent's executable.
//
// Thread safety: a TlsPipe belongs to one thread at a time; the free
// functions are thread-safe.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <string>
#include <vector>

namespace agent {

// Sets TCP_NODELAY: the debug protocol is a string of small requests and
// answers, and each one waiting for the one before to be acknowledged would
// add a delayed acknowledgement to every round trip.
void set_no_delay(int fd);

// "address:port" of the peer of a connected socket ("[v6]:port" for IPv6).
std::string peer_address(int fd);

enum class HandshakeStep { done, wait, failed };

// One step of the TLS handshake of `ssl` on its non-blocking socket. `wait`
// sets *events to what the socket must become ready for; `failed` sets
// *error to the reason, a refused peer certificate's verification error
// included.
HandshakeStep handshake_step(SSL* ssl, short* events, std::string* error);

// The reasons queued by OpenSSL on this thread, earliest first, or
// `fallback`; clears the queue.
std::string openssl_errors(const char* fallback);

class TlsPipe {
 public:
  // Takes `ssl` (its handshake done) with its socket `tls_fd`, and
  // `plain_fd`; both sockets must be non-blocking. Closes all of them when
  // destroyed.
  TlsPipe(SSL* ssl, int tls_fd, int plain_fd);
  ~TlsPipe();
  TlsPipe(const TlsPipe&) = delete;
  TlsPipe& operator=(const TlsPipe&) = delete;

  int tls_fd() const { return tls_fd_; }
  int plain_fd() const { return plain_fd_; }
  // The poll events that each socket waits for now.
  void events(short* tls, short* plain) const;
  // True when the TLS layer holds bytes already read from the socket: the
  // next pump() moves them without a poll.
  bool buffered() const;
  // Moves whatever can be moved now, given what poll returned for the two
  // sockets. False once the pipe is over (either end closed or failed);
  // why() then says which.
  bool pump(short tls_revents, short plain_revents);
  const std::string& why() const { return why_; }

 private:
  struct Buffer {
    std::vector<char> data;
    size_t begin = 0, end = 0;
    bool empty() const { return begin == end; }
  };
  bool end(std::string why);

  SSL* ssl_;
  int tls_fd_;
  int plain_fd_;
  Buffer to_plain_;  // read from TLS, not yet written to the plain socket
  Buffer to_tls_;    // read from the plain socket, not yet written to TLS
  short tls_read_wants_ = POLLIN;    // what SSL_read last asked for
  short tls_write_wants_ = POLLOUT;  // what SSL_write last asked for
  bool tls_eof_ = false;
  bool plain_eof_ = false;
  bool over_ = false;
  std::string why_;
};

}  // namespace agent

#include "tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent {
namespace {

// A TLS record carries at most 16 KiB; four of them per read keep the
// system calls per megabyte low without holding much per connection.
constexpr size_t CAPACITY = 64 * 1024;
// Rounds of moving per pump, so that one busy pipe cannot starve the other
// pipes of its loop.
constexpr int ROUNDS = 8;

}  // namespace

void set_no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::string peer_address(int fd) {
  struct sockaddr_storage ss = {};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return "unknown";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    // Appended piece by piece: "[" + std::string(...) trips a false
    // -Wrestrict of g++ 12 at -O3.
    std::string out = "[";
    out += host;
    out += "]:";
    out += std::to_string(ntohs(a->sin6_port));
    return out;
  }
  return "unknown";
}

std::string openssl_errors(const char* fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    if (!reason) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    if (out.find(reason) == std::string::npos) out += (out.empty() ? "" : "; ") + std::string(reason);
  }
  return out.empty() ? fallback : out;
}

HandshakeStep handshake_step(SSL* ssl, short* events, std::string* error) {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) return HandshakeStep::done;
  const int err = SSL_get_error(ssl, rc);
  if (err == SSL_ERROR_WANT_READ) {
    *events = POLLIN;
    return HandshakeStep::wait;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    *events = POLLOUT;
    return HandshakeStep::wait;
  }
  const int saved_errno = errno;
  // The two refusals a stray client causes most, said in words a user
  // reading the log knows.
  const unsigned long first = ERR_peek_error();
  const char* plain_words = nullptr;
  if (ERR_GET_LIB(first) == ERR_LIB_SSL) {
    if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      plain_words = "the peer closed the connection during the TLS handshake";
    else if (ERR_GET_REASON(first) == SSL_R_WRONG_VERSION_NUMBER)
      plain_words = "the peer does not speak TLS";
  }
  std::string reason = openssl_errors("");
  if (plain_words) reason = std::string(plain_words) + " (" + reason + ")";
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    reason += (reason.empty() ? "" : " (") +
              std::string(X509_verify_cert_error_string(verify)) + (reason.empty() ? "" : ")");
  if (reason.empty())
    reason = err == SSL_ERROR_SYSCALL && saved_errno
                 ? std::strerror(saved_errno)
                 : "the peer closed the connection during the TLS handshake";
  *error = reason;
  return HandshakeStep::failed;
}

TlsPipe::TlsPipe(SSL* ssl, int tls_fd, int plain_fd)
    : ssl_(ssl), tls_fd_(tls_fd), plain_fd_(plain_fd) {
  to_plain_.data.resize(CAPACITY);
  to_tls_.data.resize(CAPACITY);
  // Writes may take part of a buffer, and a write that must be retried is
  // retried from where the buffer then begins.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify has ended its side all the
  // same; the debug protocol frames its own packets.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsPipe::~TlsPipe() {
  SSL_free(ssl_);
  ::close(tls_fd_);
  ::close(plain_fd_);
}

void TlsPipe::events(short* tls, short* plain) const {
  *tls = 0;
  *plain = 0;
  if (over_) return;
  if (!tls_eof_ && to_plain_.empty()) *tls |= tls_read_wants_;
  if (!to_tls_.empty()) *tls |= tls_write_wants_;
  if (!plain_eof_ && to_tls_.empty()) *plain |= POLLIN;
  if (!to_plain_.empty()) *plain |= POLLOUT;
}

bool TlsPipe::buffered() const {
  return !over_ && !tls_eof_ && to_plain_.empty() && SSL_has_pending(ssl_) == 1;
}

bool TlsPipe::end(std::string why) {
  over_ = true;
  why_ = std::move(why);
  return false;
}

bool TlsPipe::pump(short tls_revents, short plain_revents) {
  if (over_) return false;
  bool moved = false;
  for (int round = 0; round < ROUNDS; ++round) {
    bool progress = false;

    // TLS -> plain.
    if (!tls_eof_ && to_plain_.empty()) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, to_plain_.data.data(), static_cast<int>(CAPACITY));
      if (n > 0) {
        to_plain_.begin = 0;
        to_plain_.end = static_cast<size_t>(n);
        tls_read_wants_ = POLLIN;
        progress = true;
      } else {
        const int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ) {
          tls_read_wants_ = POLLIN;
        } else if (err == SSL_ERROR_WANT_WRITE) {
          tls_read_wants_ = POLLOUT;
        } else if (err == SSL_ERROR_ZERO_RETURN) {
          tls_eof_ = true;
          progress = true;
        } else {
          return end("reading from the TLS connection failed: " +
                     openssl_errors(err == SSL_ERROR_SYSCALL ? "the connection broke"
                                                             : "TLS error"));
        }
      }
    }
    while (!to_plain_.empty()) {
      const ssize_t w = ::send(plain_fd_, to_plain_.data.data() + to_plain_.begin,
                               to_plain_.end - to_plain_.begin, MSG_NOSIGNAL);
      if (w > 0) {
        to_plain_.begin += static_cast<size_t>(w);
        progress = true;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return end("the local end closed its connection");
    }

    // plain -> TLS.
    if (!plain_eof_ && to_tls_.empty()) {
      const ssize_t r = ::recv(plain_fd_, to_tls_.data.data(), CAPACITY, 0);
      if (r > 0) {
        to_tls_.begin = 0;
        to_tls_.end = static_cast<size_t>(r);
        progress = true;
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        plain_eof_ = true;
        progress = true;
      }
    }
    while (!to_tls_.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, to_tls_.data.data() + to_tls_.begin,
                              static_cast<int>(to_tls_.end - to_tls_.begin));
      if (n > 0) {
        to_tls_.begin += static_cast<size_t>(n);
        tls_write_wants_ = POLLOUT;
        progress = true;
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE) {
        tls_write_wants_ = POLLOUT;
        break;
      }
      if (err == SSL_ERROR_WANT_READ) {
        tls_write_wants_ = POLLIN;
        break;
      }
      return end("writing to the TLS connection failed: " +
                 openssl_errors(err == SSL_ERROR_SYSCALL ? "the connection broke" : "TLS error"));
    }

    if (tls_eof_ && to_plain_.empty()) return end("the TLS peer closed the connection");
    if (plain_eof_ && to_tls_.empty()) {
      SSL_shutdown(ssl_);  // close_notify, if the socket takes it now
      return end("the local end closed its connection");
    }
    moved = moved || progress;
    if (!progress) break;
  }
  // A socket that reports a hang-up or an error where nothing could be
  // moved would otherwise wake the loop at once, again and again.
  if (!moved && ((tls_revents | plain_revents) & (POLLHUP | POLLERR)))
    return end((tls_revents & (POLLHUP | POLLERR)) ? "the TLS connection broke"
                                                   : "the local end broke its connection");
  return true;
}

}  // namespace agent

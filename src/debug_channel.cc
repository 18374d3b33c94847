// The agent's end of the authenticated debug channel, built as the module
// DEBUG_CHANNEL_FILE (see debug_channel.h).
#include "debug_channel.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "tls_relay.h"
#include "utils_fd.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// Handshakes under way at once. Beyond it the oldest is dropped: a peer
// that takes its time is the likelier one to be stalling on purpose, and
// the service's handshake takes milliseconds.
constexpr size_t MAX_HANDSHAKES = 16;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Hands the whole password, every byte of it, to OpenSSL, as the report
// transport does. With no password an encrypted key is refused; an
// unencrypted one never asks.
int password_callback(char* buf, int size, int /*rwflag*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (password->empty() || password->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password->data(), password->size());
  return static_cast<int>(password->size());
}

// The reason a file cannot be used: the system's when it cannot be read,
// else OpenSSL's.
std::string file_reason(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) {
    ERR_clear_error();
    return std::strerror(errno);
  }
  return openssl_errors("unknown error");
}

SslCtxPtr make_context(const DebugChannelSetup& setup, std::string* error) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "cannot create a TLS context: " + openssl_errors("out of memory");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx.get(), 0);

  const std::string cert = setup.cert_dir + "/debugger_client.pem";
  const std::string key = setup.cert_dir + "/client.key";
  const std::string ca = setup.cert_dir + "/debugger_ca.pem";
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    *error = "cannot load TLS certificate " + cert + ": " + file_reason(cert);
    return nullptr;
  }
  SSL_CTX_set_default_passwd_cb(ctx.get(), password_callback);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(),
                                         const_cast<std::string*>(&setup.key_password));
  const bool key_loaded =
      SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) == 1;
  // The callback must not outlive the password it points to.
  SSL_CTX_set_default_passwd_cb(ctx.get(), nullptr);
  SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
  if (!key_loaded) {
    *error = "cannot load TLS key " + key + ": " + file_reason(key);
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "TLS key " + key + " does not match " + cert + ": " + openssl_errors("mismatch");
    return nullptr;
  }
  // The CAs of debugger_ca.pem only: a certificate from any other CA,
  // the platform's public ones included, drives no debug server.
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
    *error = "cannot load TLS CA certificate " + ca + ": " + file_reason(ca);
    return nullptr;
  }
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
  if (!names) {
    *error = "cannot load TLS CA certificate " + ca + ": " + openssl_errors("no certificate");
    return nullptr;
  }
  SSL_CTX_set_client_CA_list(ctx.get(), names);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  // The agents' CA may well have issued the agents' own certificates too,
  // which every user of the installation can use: the peer must hold the
  // corvel server's certificate, the one that names its address, as the
  // report transport requires of the server.
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()),
                                    setup.peer_address.c_str()) != 1) {
    *error = "the corvel server's address '" + setup.peer_address + "' is not an IP address";
    return nullptr;
  }
  ERR_clear_error();
  return ctx;
}

class Channel : public DebugChannel {
 public:
  Channel(DebugChannelSetup setup, SslCtxPtr ctx) : setup_(std::move(setup)), ctx_(std::move(ctx)) {
    setup_.key_password.clear();
  }
  ~Channel() override { stop(); }

  bool serve(int listener, int server, std::string* error) override {
    Fd listen_fd(listener), server_fd(server);
    stop();
    const int flags = ::fcntl(server_fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(server_fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      *error = std::string("cannot set up the debug server's socket: ") + std::strerror(errno);
      return false;
    }
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_.valid()) {
      *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
      return false;
    }
    try {
      thread_ = std::thread([this, l = listen_fd.release(), s = server_fd.release()] {
        run(Fd(l), Fd(s));
      });
    } catch (const std::exception& e) {
      *error = std::string("cannot start the debug channel's thread: ") + e.what();
      return false;
    }
    return true;
  }

  void stop() override {
    if (!thread_.joinable()) return;
    const uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // An eventfd write fails only on overflow, which one write never reaches.
    }
    thread_.join();
    stop_.reset();
  }

 private:
  struct Handshake {
    Fd fd;
    SslPtr ssl;
    std::string peer;
    Clock::time_point deadline;
    short events = POLLIN;
  };

  template <typename... Args>
  void log(Level level, const char* func, int line, const char* fmt, Args... args) {
    if (setup_.log_enabled && setup_.log_record && setup_.log_enabled(level))
      setup_.log_record(level, __FILE__, func, line, fmt, args...);
  }
#define CHANNEL_LOG(level, ...) log(level, __func__, __LINE__, __VA_ARGS__)

  void refuse(const std::string& peer, const std::string& why) {
    CHANNEL_LOG(Level::WARNING, "Refused a debug connection from %s: %s.", peer.c_str(),
                why.c_str());
  }

  // Accepts what waits on the listener; a connection that comes while the
  // session runs is refused at once.
  void accept_all(int listener, std::deque<Handshake>* handshakes) {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN, or a shortage of descriptors: try at the next wake-up
      }
      Handshake h;
      h.fd.reset(fd);
      h.peer = peer_address(fd);
      set_no_delay(fd);
      h.ssl.reset(SSL_new(ctx_.get()));
      if (!h.ssl || SSL_set_fd(h.ssl.get(), fd) != 1) {
        refuse(h.peer, "cannot set up TLS: " + openssl_errors("out of memory"));
        continue;
      }
      SSL_set_accept_state(h.ssl.get());
      h.deadline = Clock::now() + std::chrono::milliseconds(setup_.handshake_timeout_ms);
      if (handshakes->size() >= MAX_HANDSHAKES) {
        refuse(handshakes->front().peer, "too many TLS handshakes under way");
        handshakes->pop_front();
      }
      handshakes->push_back(std::move(h));
    }
  }

  void run(Fd listener, Fd server) {
    if (setup_.set_thread_name) setup_.set_thread_name("debug_channel");
    std::deque<Handshake> handshakes;
    std::unique_ptr<TlsPipe> session;
    std::string session_peer;
    std::vector<pollfd> fds;
    for (;;) {
      // [0] stop, [1] listener or -1, [2] debug server (no session) or -1,
      // [3] and [4] the session's sockets or -1, then the handshakes.
      fds.assign(5, pollfd{-1, 0, 0});
      fds[0] = {stop_.get(), POLLIN, 0};
      if (listener.valid()) fds[1] = {listener.get(), POLLIN, 0};
      // Without a session nothing is read from the debug server: only its
      // end (a hang-up) is watched for.
      if (!session) fds[2] = {server.get(), 0, 0};
      if (session) {
        short tls = 0, plain = 0;
        session->events(&tls, &plain);
        fds[3] = {session->tls_fd(), tls, 0};
        fds[4] = {session->plain_fd(), plain, 0};
      }
      int timeout = -1;
      const auto now = Clock::now();
      for (const Handshake& h : handshakes) {
        fds.push_back({h.fd.get(), h.events, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(h.deadline - now).count();
        const int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      if (session && session->buffered()) timeout = 0;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        CHANNEL_LOG(Level::ERROR, "The debug channel cannot wait for its sockets: %s",
                    std::strerror(errno));
        return;
      }
      if (fds[0].revents) return;  // stop()
      if (fds[2].revents & (POLLHUP | POLLERR)) {
        for (const Handshake& h : handshakes) refuse(h.peer, "the debug server has ended");
        return;
      }

      if (session) {
        if (!session->pump(fds[3].revents, fds[4].revents)) {
          CHANNEL_LOG(Level::INFO, "The debug session from %s has ended: %s.",
                      session_peer.c_str(), session->why().c_str());
          return;  // the pipe closes the debug server's end
        }
      }

      // Handshakes, in the order their connections came.
      const auto after = Clock::now();
      for (size_t i = 0, n = handshakes.size(); i < n; ++i) {
        Handshake& h = handshakes[i];
        const pollfd& p = fds[5 + i];
        if (!p.revents && after < h.deadline) continue;
        std::string why;
        const HandshakeStep step = handshake_step(h.ssl.get(), &h.events, &why);
        if (step == HandshakeStep::wait) {
          if (after >= h.deadline) {
            refuse(h.peer, "the TLS handshake did not finish within " +
                               std::to_string(setup_.handshake_timeout_ms / 1000) + " seconds");
            h.fd.reset();
          }
          continue;
        }
        if (step == HandshakeStep::failed) {
          refuse(h.peer, why);
          h.fd.reset();
          continue;
        }
        if (session) {
          refuse(h.peer, "a debug session is in progress");
          h.fd.reset();
          continue;
        }
        CHANNEL_LOG(Level::INFO, "Debug session from %s: the peer's certificate is accepted.",
                    h.peer.c_str());
        session_peer = h.peer;
        session = std::make_unique<TlsPipe>(h.ssl.release(), h.fd.release(), server.release());
        // One session per debug server, as when it listens itself: later
        // connections find the port closed.
        listener.reset();
        if (!session->pump(0, 0)) {  // the peer may have sent its first packet already
          CHANNEL_LOG(Level::INFO, "The debug session from %s has ended: %s.",
                      session_peer.c_str(), session->why().c_str());
          return;
        }
      }
      std::erase_if(handshakes, [](const Handshake& h) { return !h.fd.valid(); });
      if (listener.valid() && (fds[1].revents & POLLIN)) accept_all(listener.get(), &handshakes);
    }
  }
#undef CHANNEL_LOG

  DebugChannelSetup setup_;
  SslCtxPtr ctx_;
  Fd stop_;
  std::thread thread_;
};

}  // namespace

}  // namespace agent

extern "C" __attribute__((visibility("default"))) agent::DebugChannel* agent_debug_channel_v1(
    const agent::DebugChannelSetup& setup, std::string* error) {
  try {
    agent::SslCtxPtr ctx = agent::make_context(setup, error);
    if (!ctx) return nullptr;
    return new agent::Channel(setup, std::move(ctx));
  } catch (const std::exception& e) {
    *error = e.what();
  } catch (...) {
    *error = "unknown error";
  }
  return nullptr;
}

/*
 * Runs the service's end of debug relays. open() connects over TCP to a rank's agent and blocks
 * through a mutual-TLS client handshake. It then binds a Unix socket under relay_dir and hands the
 * Relay to a background thread through the mutex-guarded `added` list, waking it through an
 * eventfd. The thread, started by create(), polls each waiting listener until a connection from
 * this same process arrives or the accept deadline passes. It then turns the relay into an
 * agent::TlsPipe and pumps it until pump reports an end. The destructor sets `stopping`, wakes the
 * thread and joins it.
 */
#include "channel.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "log.h"
#include "tls_relay.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // A self-move is skipped; otherwise the descriptor held now is closed before the other's is
  // taken over.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing, so the descriptor can be handed to an agent::TlsPipe.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor, if any, and then holds fd; with the default -1 it only closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Whole milliseconds left, truncated, and clamped at 0 so a passed deadline makes poll return at
// once; 1.9 ms left gives 1.
int ms_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Truncates to whole milliseconds: 0.0015 seconds gives a deadline 1 ms away.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Any colon marks an IPv6 literal, which is bracketed: node ::1 and port 22 give [::1]:22.
std::string where(const Endpoint& e) {
  return (e.node.find(':') != std::string::npos ? "[" + e.node + "]" : e.node) + ":" +
         std::to_string(e.port);
}

// A non-blocking TCP connection to the endpoint, or an invalid Fd with
// *error set.
Fd connect_to(const Endpoint& e, Clock::time_point deadline, std::string* error) {
  // Stream sockets of any address family; AI_NUMERICSERV because the port is a decimal string and
  // needs no service lookup.
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string port = std::to_string(e.port);
  if (int rc = ::getaddrinfo(e.node.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    *error = "cannot resolve " + e.node + ": " + ::gai_strerror(rc);
    return Fd();
  }
  // Frees the resolved list on every return below.
  std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> list(res, ::freeaddrinfo);
  *error = "no address";
  // Tries each address in order. *error keeps the reason of the last failure, and a failed Fd is
  // closed as it leaves scope at continue.
  for (struct addrinfo* a = res; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      *error = std::strerror(errno);
      continue;
    }
    // A non-blocking connect normally reports EINPROGRESS; the wait uses the one deadline shared
    // by all addresses, so later addresses get whatever time is left.
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        *error = std::strerror(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      int rc;
      // poll is retried on EINTR with the remaining time recomputed.
      while ((rc = ::poll(&p, 1, ms_until(deadline))) < 0 && errno == EINTR) {
      }
      if (rc == 0) {
        *error = "timed out";
        continue;
      }
      // Writability only means the attempt ended; SO_ERROR says whether it succeeded, and EIO
      // stands in when neither errno nor SO_ERROR gives a code.
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (rc < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 ||
          so_error != 0) {
        *error = std::strerror(rc < 0 ? errno : so_error ? so_error : EIO);
        continue;
      }
    }
    agent::set_no_delay(fd.get());
    return fd;
  }
  *error = "cannot connect to " + where(e) + ": " + *error;
  return Fd();
}

}  // namespace

// State shared by the public methods and the thread. options, ctx, relay_dir and wake are set in
// create() before the thread starts; `added` and `stopping` are touched only under mu.
struct SecureChannel::Impl {
  // A relay: waiting for LLDB on its Unix socket, then piping.
  struct Relay {
    std::string rank;  // NODE:PORT, for the log
    std::string path;  // the Unix socket while it waits
    // Listening Unix socket while waiting; closed by end_wait.
    Fd listener;
    // Handshaken TLS session; released into the pipe when LLDB connects.
    SslPtr ssl;
    // TCP socket to the agent. A relay with no pipe and no valid tls is dropped by run().
    Fd tls;
    // LLDB must connect by this time, accept_timeout after open() set up the socket.
    Clock::time_point deadline;
    // Null while waiting, set when LLDB connects, reset once pump returns false.
    std::unique_ptr<agent::TlsPipe> pipe;
  };

  SecureChannelOptions options;
  SslCtxPtr ctx;
  std::string relay_dir;
  // Names the socket files; atomic because open() may run on several threads at once.
  std::atomic<unsigned long> next_id{0};
  Fd wake;  // eventfd: a relay was added, or the channel stops

  mutable std::mutex mu;
  std::list<Relay> added;  // guarded by mu: handed to the thread
  bool stopping = false;   // guarded by mu
  // Runs run(); joined by the destructor.
  std::thread thread;

  // Adds 1 to the eventfd counter, making it readable so the poll in run() returns.
  void signal_wake() {
    const uint64_t one = 1;
    if (::write(wake.get(), &one, sizeof one) < 0) {
      // Fails only when the counter would overflow: the thread is woken anyway.
    }
  }

  // Static so the destructor can call it on relays still in `added`. Clearing path makes a second
  // call a no-op for the file.
  static void end_wait(Relay& r) {
    r.listener.reset();
    if (!r.path.empty()) ::unlink(r.path.c_str());
    r.path.clear();
  }

  // Accepts LLDB's connection on the relay's socket; a connection from any
  // other process is closed and the wait goes on.
  void accept_lldb(Relay& r) {
    for (;;) {
      // Non-blocking accept: the loop ends on EAGAIN or any other error, and also on the first
      // accepted connection from this process.
      Fd fd(::accept4(r.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd.valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      struct ucred cred = {};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the peer's pid; only this process may use the relay. A refused Fd is
      // closed at continue.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.pid != ::getpid()) {
        log_warning("debug channel of " + r.rank + ": refused a local connection from pid " +
                    std::to_string(cred.pid) + " to " + r.path);
        continue;
      }
      // The socket file and listener go at once, so no second connection can reach the relay.
      end_wait(r);
      // The released SSL session and both descriptors go to the pipe, leaving the Relay's own
      // handles empty.
      r.pipe = std::make_unique<agent::TlsPipe>(r.ssl.release(), r.tls.release(), fd.release());
      return;
    }
  }

  void run() {
    // Owned by this thread alone. A std::list keeps element addresses stable, so the pointers in
    // `order` stay valid until remove_if.
    std::list<Relay> relays;
    std::vector<pollfd> fds;
    std::vector<Relay*> order;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stopping) break;
        relays.splice(relays.end(), added);
      }
      // [0] wake, then two per relay: its listener (or its pipe's TLS
      // socket) and its pipe's local socket.
      fds.assign(1, pollfd{wake.get(), POLLIN, 0});
      order.clear();
      // -1 waits without limit unless a relay is waiting (its deadline) or a pipe holds buffered
      // data (0, return at once).
      int timeout = -1;
      for (Relay& r : relays) {
        order.push_back(&r);
        if (r.pipe) {
          short tls = 0, plain = 0;
          r.pipe->events(&tls, &plain);
          fds.push_back({r.pipe->tls_fd(), tls, 0});
          fds.push_back({r.pipe->plain_fd(), plain, 0});
          if (r.pipe->buffered()) timeout = 0;
        } else {
          fds.push_back({r.listener.get(), POLLIN, 0});
          // poll ignores fd -1; the slot keeps two entries per relay so indexes stay 1+2i and
          // 2+2i.
          fds.push_back({-1, 0, 0});
          // The added 1 ms keeps poll from waking just before the deadline: 0.4 ms left truncates
          // to 0, which without it would spin until the deadline.
          const int ms = ms_until(r.deadline) + 1;
          timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
      }
      // On a failure other than EINTR the loop sleeps 100 ms before retrying rather than spinning;
      // revents were set to 0, so nothing is acted on.
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        log_error(std::string("debug channel: cannot wait for its sockets: ") +
                  std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Reading resets the eventfd counter; the descriptor is non-blocking, so this never stalls.
      if (fds[0].revents) {
        uint64_t n;
        if (::read(wake.get(), &n, sizeof n) < 0) {
          // Nothing to drain: another wake-up was read already.
        }
      }
      const auto now = Clock::now();
      for (size_t i = 0; i < order.size(); ++i) {
        Relay& r = *order[i];
        const pollfd& a = fds[1 + 2 * i];
        const pollfd& b = fds[2 + 2 * i];
        if (r.pipe) {
          // When pump returns false the pipe is reset; with tls already released, remove_if below
          // drops the relay.
          if (!r.pipe->pump(a.revents, b.revents)) r.pipe.reset();
          continue;
        }
        // accept_lldb may leave no pipe (a refused peer or no pending connection), so the deadline
        // check still applies.
        if (a.revents & POLLIN) accept_lldb(r);
        if (!r.pipe && now >= r.deadline) {
          log_warning("debug channel of " + r.rank + ": LLDB did not connect to " + r.path);
          end_wait(r);
          // Closing tls is what marks a timed-out relay for removal.
          r.tls.reset();
        }
      }
      // Keeps relays that are piping, or still waiting with a valid tls.
      relays.remove_if([](const Relay& r) { return !r.pipe && !r.tls.valid(); });
    }
    // On stop, waiting relays' socket files are removed before the list and all it owns are
    // destroyed.
    for (Relay& r : relays) end_wait(r);
  }
};

SecureChannel::SecureChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<SecureChannel> SecureChannel::create(const std::string& cert,
                                                     const std::string& key,
                                                     const std::string& ca,
                                                     const std::string& relay_dir,
                                                     std::string* error,
                                                     SecureChannelOptions options) {
  // Impl is filled before the thread starts, so run() reads options, ctx and relay_dir without the
  // lock.
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->relay_dir = relay_dir;

  // The longest socket path this run makes must fit a Unix socket address.
  if (relay_dir.size() + 1 + 20 + 5 >= sizeof(sockaddr_un::sun_path)) {
    *error = "the path of " + relay_dir + " is too long for the debug channel's Unix sockets (" +
             std::to_string(sizeof(sockaddr_un::sun_path) - 27) +
             " characters at most): choose a shorter state directory";
    return nullptr;
  }
  // lstat does not follow a symlink, so a link at relay_dir fails S_ISDIR and is refused; an
  // existing directory must belong to the effective user.
  struct stat st;
  if (::lstat(relay_dir.c_str(), &st) != 0) {
    if (::mkdir(relay_dir.c_str(), 0700) != 0) {
      *error = "cannot create " + relay_dir + ": " + std::strerror(errno);
      return nullptr;
    }
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = relay_dir + " is not a directory of this user";
    return nullptr;
  }
  // Forced to 0700 for an existing directory too, and for a new one whose mode the umask narrowed.
  if (::chmod(relay_dir.c_str(), 0700) != 0) {
    *error = "cannot set the permissions of " + relay_dir + ": " + std::strerror(errno);
    return nullptr;
  }
  // Removes .sock files an earlier run left. Errors go to ec and are ignored; an unreadable
  // directory yields no entries.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(relay_dir, ec))
    if (entry.path().extension() == ".sock") std::filesystem::remove(entry.path(), ec);

  // Empties the OpenSSL error queue so the errors read after a failed call come from that call.
  ERR_clear_error();
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (!ctx) {
    *error = "cannot create a TLS context: " + agent::openssl_errors("out of memory");
    return nullptr;
  }
  // TLS 1.2 or later, with no renegotiation, tickets or session cache, so every relay does a full
  // handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    *error = "cannot load the certificate " + cert + ": " + agent::openssl_errors("unknown error");
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the private key " + key + ": " + agent::openssl_errors("unknown error");
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the private key " + key + " does not match the certificate " + cert;
    // The message above names the files rather than the queue, so the queue is emptied here.
    ERR_clear_error();
    return nullptr;
  }
  // The agents' CA alone; the platform's CAs vouch for no rank.
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    *error = "cannot load the client CA " + ca + ": " + agent::openssl_errors("unknown error");
    return nullptr;
  }
  // As a client, the handshake fails unless the agent's certificate verifies against the CA loaded
  // above.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An agent shows the certificate it has: its client certificate, issued
  // for client authentication. No address is checked: the agents of an
  // installation share one certificate.
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);

  // Non-blocking, so neither signal_wake nor the drain in run() ever blocks.
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake.valid()) {
    *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
    return nullptr;
  }
  // The thread keeps the raw pointer; the Impl stays at this address after the unique_ptr moves
  // into SecureChannel, until the destructor joins.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SecureChannel>(new SecureChannel(std::move(impl)));
}

// Setting stopping under mu keeps open() from adding relays. Relays still in `added` are never
// taken by the thread, so their socket files are removed here.
SecureChannel::~SecureChannel() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    for (Impl::Relay& r : impl_->added) Impl::end_wait(r);
  }
  impl_->signal_wake();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string SecureChannel::open(const Endpoint& endpoint, std::string* error) {
  Impl::Relay r;
  r.rank = where(endpoint);
  // connect_to fills *error on failure.
  r.tls = connect_to(endpoint, after(impl_->options.connect_timeout), error);
  if (!r.tls.valid()) return "";

  ERR_clear_error();
  r.ssl.reset(SSL_new(impl_->ctx.get()));
  if (!r.ssl || SSL_set_fd(r.ssl.get(), r.tls.get()) != 1) {
    *error = "cannot set up TLS: " + agent::openssl_errors("out of memory");
    return "";
  }
  // Client role. handshake_step drives the non-blocking handshake and names the events to poll
  // for; one deadline covers the whole handshake.
  SSL_set_connect_state(r.ssl.get());
  const auto deadline = after(impl_->options.handshake_timeout);
  for (;;) {
    short events = 0;
    std::string why;
    const agent::HandshakeStep step = agent::handshake_step(r.ssl.get(), &events, &why);
    if (step == agent::HandshakeStep::done) break;
    if (step == agent::HandshakeStep::failed) {
      *error = "TLS handshake with " + r.rank + " failed: " + why;
      return "";
    }
    pollfd p{r.tls.get(), events, 0};
    int rc;
    while ((rc = ::poll(&p, 1, ms_until(deadline))) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      *error = "TLS handshake with " + r.rank + " timed out";
      return "";
    }
  }

  // For example relay_dir/7.sock; create() checked that 20 digits of counter still fit sun_path.
  r.path = impl_->relay_dir + "/" + std::to_string(impl_->next_id++) + ".sock";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copies the terminating NUL too; the length check in create() makes it fit.
  std::memcpy(addr.sun_path, r.path.c_str(), r.path.size() + 1);
  // bind fails on an existing path, so a stale file of this name is unlinked first.
  r.listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ::unlink(r.path.c_str());
  if (!r.listener.valid() ||
      ::bind(r.listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(r.listener.get(), 4) != 0) {
    *error = "cannot make the relay socket " + r.path + ": " + std::strerror(errno);
    r.listener.reset();
    ::unlink(r.path.c_str());
    return "";
  }
  // Set after setup, so LLDB gets the full accept_timeout from the moment the URL is returned.
  r.deadline = after(impl_->options.accept_timeout);
  const std::string url = "unix-connect://" + r.path;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Checked under mu: once stopping is set the thread takes nothing more from `added`, so this
    // relay is ended here.
    if (impl_->stopping) {
      Impl::end_wait(r);
      *error = "the service is stopping";
      return "";
    }
    impl_->added.push_back(std::move(r));
  }
  // Wakes the thread so it splices the relay in and polls its listener now rather than at its next
  // timeout.
  impl_->signal_wake();
  return url;
}

}  // namespace corvel

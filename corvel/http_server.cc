/*
 * Serves HTTP, over TLS when a context is given, on top of cpp-httplib, replacing its task queue,
 * socket options, listen backlog and per-connection processing. Pool runs accepted connections on
 * a fixed number of worker threads and counts them in open_. A connection over max_connections
 * runs inline on the accepting thread with t_refuse set, so process_and_close_socket only logs and
 * closes it. Otherwise process_and_close_socket does a nonblocking TLS handshake, then serves up
 * to KEEP_ALIVE_REQUESTS requests through BoundedStream, whose reads and writes poll against the
 * I/O timeout and the connection's deadline. bind is called before start, which runs the listener
 * on its own thread until stop.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "log.h"
#include "tls_sessions.h"

namespace corvel {
namespace {

using Clock = std::chrono::steady_clock;

// Requests served on one connection; the last is processed with cpp-httplib's close-connection
// flag set, so the client is told the connection ends.
constexpr int KEEP_ALIVE_REQUESTS = 100;
// Backlog for the second ::listen in bind.
constexpr int LISTEN_BACKLOG = 1024;
// Longest idle wait between requests on one connection, also given to cpp-httplib as its
// keep-alive timeout.
constexpr double KEEP_ALIVE_SECONDS = 5;
// TLS sessions kept for resumption: about one per returning client (a
// node's local master posts every few seconds while its job runs).
constexpr size_t SESSION_CACHE_SIZE = 4096;
// Seconds a cached session stays resumable, passed to keep_tls_sessions.
constexpr long SESSION_LIFETIME = 300;

// Set on the accepting thread while a connection over the cap is handed on:
// its processing then only closes it.
thread_local bool t_refuse = false;

// Takes the oldest queued OpenSSL error and clears the rest, so a later call does not report a
// stale one; with an empty queue it returns "unknown error", a text process_and_close_socket
// matches exactly.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Other address families leave the buffer empty and *port unchanged; IPv4-mapped IPv6 addresses
// come back in dotted IPv4 form via plain_address.
std::string address_of(const sockaddr_storage& ss, int* port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
  }
  return plain_address(buf);
}

// Waits until fd is ready for `events` or `deadline` passes. True when
// ready.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // The remaining time is recomputed each round, so EINTR retries never stretch the wait; the poll
  // timeout is capped to fit an int. Any poll result above zero, including POLLERR or POLLHUP,
  // counts as ready, so the following read or write meets the error itself.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Converts fractional seconds; for example 0.5 gives now plus 500 ms.
Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds));
}

// A connection as cpp-httplib sees it: reads and writes over TLS (or the
// plain socket) that never wait past the I/O timeout or the connection's
// deadline.
class BoundedStream : public httplib::Stream {
 public:
  // A null ssl means the connection is plain TCP.
  BoundedStream(int sock, SSL* ssl, double io_timeout, Clock::time_point deadline)
      : sock_(sock), ssl_(ssl), io_timeout_(io_timeout), deadline_(deadline) {}

  bool is_readable() const override {
    // Bytes OpenSSL has already decrypted do not show on the socket, so polling alone could wait
    // on data that is already here.
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    return wait_for(sock_, POLLIN, limit());
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, limit()); }

  // Returns bytes read, 0 on an orderly close (EOF or TLS close_notify), and -1 on an error or
  // when the wait expires.
  ssize_t read(char* ptr, size_t size) override {
    for (;;) {
      if (!ssl_) {
        ssize_t n = ::recv(sock_, ptr, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(sock_, POLLIN, limit()))
          continue;
        return -1;
      }
      // SSL_read takes an int length, so one call reads at most 1 GiB.
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ && wait_for(sock_, POLLIN, limit())) continue;
      // TLS may need to send before it can go on reading, so a read can wait for writability.
      if (err == SSL_ERROR_WANT_WRITE && wait_for(sock_, POLLOUT, limit())) continue;
      // Clears this thread's error queue so the failure does not surface in a later
      // openssl_reason.
      ERR_clear_error();
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!ssl_) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(sock_, POLLOUT, limit()))
          continue;
        return -1;
      }
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (n > 0) return n;
      int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_WRITE && wait_for(sock_, POLLOUT, limit())) continue;
      if (err == SSL_ERROR_WANT_READ && wait_for(sock_, POLLIN, limit())) continue;
      ERR_clear_error();
      return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      ip = address_of(ss, &port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      ip = address_of(ss, &port);
  }
  socket_t socket() const override { return sock_; }

  Clock::time_point deadline() const { return deadline_; }

 private:
  // Each wait gets a fresh io_timeout but never passes the connection deadline: with a 10 s
  // timeout and 3 s left, it waits 3 s.
  Clock::time_point limit() const { return std::min(after(io_timeout_), deadline_); }

  int sock_;
  SSL* ssl_;
  double io_timeout_;
  Clock::time_point deadline_;
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

// Serves connections on a fixed set of threads; one over the cap is closed
// at once on the accepting thread.
class HttpServer::Pool : public httplib::TaskQueue {
 public:
  // Workers start at once and block on cv_ until jobs arrive.
  explicit Pool(HttpServer* server) : server_(server) {
    for (int i = 0; i < server_->limits_.workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() override = default;

  void enqueue(std::function<void()> fn) override {
    // open_ is incremented before the check and decremented by Closer in process_and_close_socket,
    // refused connections included, so it stays balanced; with a cap of 256, the connection that
    // finds 256 already open is refused.
    if (server_->open_.fetch_add(1) >= server_->limits_.max_connections) {
      t_refuse = true;
      // Runs on the accepting thread; t_refuse is thread_local, so it affects only this call.
      fn();
      t_refuse = false;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  // Jobs already queued are still run, since workers return only once the queue is empty.
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Reached empty only when stopping_ is set.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  HttpServer* server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

// Each failure sets *error and returns null.
SslCtxPtr make_server_context(const std::string& cert, const std::string& key,
                              const std::string& client_ca, std::string* error) {
  // OpenSSL's own words for a missing file are obscure; say it plainly.
  for (const std::string* f : {&cert, &key, &client_ca}) {
    if (f->empty()) continue;
    // Only checks the file can be opened, to give a plain error before OpenSSL tries it.
    int fd = ::open(f->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = "cannot read " + *f + ": " + std::strerror(errno);
      return nullptr;
    }
    ::close(fd);
  }
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *error = "cannot create a TLS context: " + openssl_reason();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Agents make a fresh connection for every post and resume their TLS
  // session when they come back, so that the certificate checks and
  // signatures of a full handshake (most of its cost) are paid once per
  // session, not once per post.
  if (!keep_tls_sessions(ctx.get(), SESSION_CACHE_SIZE, SESSION_LIFETIME)) {
    *error = "cannot set up the TLS session cache: " + openssl_reason();
    return nullptr;
  }
  // The cheapest key exchange first.
  SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384");
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    *error = "cannot load the certificate " + cert + ": " + openssl_reason();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the private key " + key + ": " + openssl_reason();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    *error = "the private key " + key + " does not match the certificate " + cert;
    ERR_clear_error();
    return nullptr;
  }
  if (!client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), client_ca.c_str(), nullptr) != 1) {
      *error = "cannot load the client CA " + client_ca + ": " + openssl_reason();
      return nullptr;
    }
    // These names are sent to clients as acceptable issuers; the stack is handed to the context by
    // SSL_CTX_set_client_CA_list.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca.c_str());
    if (!names) {
      *error = "cannot read the client CA " + client_ca + ": " + openssl_reason();
      return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx.get(), names);
    // Clients must present a certificate that verifies against client_ca, or the handshake fails.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The client certificate must be fit for TLS client authentication.
    SSL_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  }
  return ctx;
}

std::string plain_address(const std::string& address) {
  const std::string mapped = "::ffff:";
  if (address.rfind(mapped, 0) == 0 && address.find('.') != std::string::npos)
    return address.substr(mapped.size());
  return address;
}

HttpServer::HttpServer(SslCtxPtr ctx, ServerLimits limits)
    : ctx_(std::move(ctx)), limits_(limits) {
  // cpp-httplib calls new_task_queue to create its queue, so connections go to Pool.
  new_task_queue = [this] { return new Pool(this); };
  // cpp-httplib's default also sets SO_REUSEPORT, which would let a second
  // service bind the same port and take a share of the agents' posts.
  set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  set_payload_max_length(limits_.max_body);
  // cpp-httplib takes whole seconds, so io_timeout is truncated (2.5 becomes 2); BoundedStream
  // applies the fractional value itself.
  set_read_timeout(static_cast<time_t>(limits_.io_timeout));
  set_write_timeout(static_cast<time_t>(limits_.io_timeout));
  set_keep_alive_timeout(static_cast<time_t>(KEEP_ALIVE_SECONDS));
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::bind(const std::string& host, int port, std::string* error) {
  // Port 0 lets the system choose; the chosen port is returned, or -1 on failure.
  int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             std::strerror(errno);
    return bound;
  }
  // cpp-httplib listens with a backlog of 5: a burst of agents (a whole job
  // starting) would see their connections dropped and retried seconds
  // later. Listening again only changes the backlog.
  ::listen(svr_sock_, LISTEN_BACKLOG);
  // The return value of the second ::listen is not checked.
  return bound;
}

void HttpServer::start() {
  // Needs a prior successful bind, since listen_after_bind uses the socket bind set up.
  thread_ = std::thread([this] { listen_after_bind(); });
}

void HttpServer::stop() {
  // The joinable check makes stop safe to call twice, as the destructor does after an explicit
  // stop.
  if (thread_.joinable()) {
    httplib::Server::stop();
    thread_.join();
  }
}

// Closer runs on every return path: it shuts down and closes the socket and releases the slot
// counted in Pool::enqueue.
bool HttpServer::process_and_close_socket(socket_t sock) {
  struct Closer {
    HttpServer* server;
    socket_t sock;
    ~Closer() {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      server->open_.fetch_sub(1);
    }
  } closer{this, sock};
  // Accepted sockets do not inherit close-on-exec.
  ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  if (t_refuse) {
    ++refused_;
    // Static, so one throttle is shared by all threads for this message.
    static LogThrottle throttle(5, 10);
    long held = 0;
    if (throttle.allow(&held))
      log_warning("connection refused: more than " + std::to_string(limits_.max_connections) +
                  " connections" +
                  (held ? " (" + std::to_string(held) + " similar messages held back)" : ""));
    return false;
  }
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  const auto deadline = after(limits_.connection_timeout);

  std::unique_ptr<SSL, SslFree> ssl;
  if (ctx_) {
    ssl.reset(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock) != 1) return false;
    // The handshake must finish within both the handshake timeout and the connection's deadline.
    const auto handshake_deadline = std::min(deadline, after(limits_.handshake_timeout));
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl.get());
      if (rc == 1) break;
      int err = SSL_get_error(ssl.get(), rc);
      bool ready = (err == SSL_ERROR_WANT_READ && wait_for(sock, POLLIN, handshake_deadline)) ||
                   (err == SSL_ERROR_WANT_WRITE && wait_for(sock, POLLOUT, handshake_deadline));
      if (ready) continue;
      ++failed_handshakes_;
      std::string why = (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)
                            ? "timed out"
                            : openssl_reason();
      // An empty error queue here means the peer closed without a TLS error.
      if (why == "unknown error") why = "connection closed";
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int port = 0;
      std::string peer = ::getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len) == 0
                             ? address_of(ss, &port)
                             : "unknown peer";
      static LogThrottle throttle(10, 10);
      long held = 0;
      if (throttle.allow(&held))
        log_warning("TLS handshake with " + peer + " failed: " + why +
                    (held ? " (" + std::to_string(held) + " similar messages held back)" : ""));
      return false;
    }
  }

  BoundedStream stream(sock, ssl.get(), limits_.io_timeout, deadline);
  bool ok = true;
  for (int n = 0; n < KEEP_ALIVE_REQUESTS; ++n) {
    if (n > 0) {
      const auto idle_limit = std::min(deadline, after(KEEP_ALIVE_SECONDS));
      // Pending decrypted bytes skip the poll; otherwise the loop ends after KEEP_ALIVE_SECONDS
      // idle or at the connection deadline.
      if (!(ssl && SSL_pending(ssl.get()) > 0) && !wait_for(sock, POLLIN, idle_limit)) break;
    }
    bool closed = false;
    const bool last = n + 1 == KEEP_ALIVE_REQUESTS;
    SSL* raw = ssl.get();
    // Each request carries the SSL object, so handlers can read the client's certificate.
    ok = process_request(stream, last, closed, [raw](httplib::Request& req) { req.ssl = raw; });
    if (!ok || closed) break;
  }
  if (ssl) {
    SSL_shutdown(ssl.get());  // best effort: the socket does not block
    ERR_clear_error();
  }
  return ok;
}

}  // namespace corvel

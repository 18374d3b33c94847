// The TLS session cache of corvel's listeners: returning clients resume, a
// TLS 1.3 ticket is good once, the cache holds about one session per
// returning client and never more than its capacity, and sessions expire.
// Real OpenSSL handshakes with certificates made for the test, in memory.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "tls_sessions.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// Deleter for connect's two SSL objects, so both are freed when it returns, whether or not the
// handshake finished.
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
// Releases the reference SSL_get1_session adds, which keeps a client session alive after its SSL
// is freed so that a later connection can offer it.
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

class TlsSessionsTest : public ::testing::Test {
 protected:
  // Builds one set of certificates and keys for the whole suite in a new directory under /tmp; a
  // failing script stops the suite before any test runs.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/corvel_tls_sessions.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    pki_ = dir;
    const std::string make = "/bin/bash " + std::string(AGENT_SOURCE_DIR) +
                             "/standins/pki/make_pki.sh " + pki_;
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(pki_, ec);
  }

  static std::string pki(const std::string& rel) { return pki_ + "/" + rel; }

  // An empty pointer means failure, with the reason in error, which the tests print.
  static SslCtxPtr server(std::string* error) {
    return make_server_context(pki("server/server.pem"), pki("server/server.key"),
                               pki("ca/ca.pem"), error);
  }

  // A server context of the listeners' kind with a cache of its own size.
  static SslCtxPtr small_server(size_t capacity, long lifetime) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), pki("server/server.pem").c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki("server/server.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), pki("ca/ca.pem").c_str(), nullptr), 1);
    // A client certificate is mandatory, so every client below loads one.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Only the cache's capacity and lifetime differ from server(): the last test uses 2 with 300,
    // then 8 with 1, which its sleep outlasts.
    EXPECT_TRUE(keep_tls_sessions(ctx.get(), capacity, lifetime));
    return ctx;
  }

  static SslCtxPtr client(int max_version = 0) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    // Zero keeps the library's highest version; the ticket test caps it at TLS 1.2 or 1.3.
    if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pki("velkor/debugger_client.pem").c_str(),
                                           SSL_FILETYPE_PEM),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki("velkor/client_plain.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), pki("ca/ca.pem").c_str(), nullptr), 1);
    return ctx;
  }

  struct Result {
    // True only when both ends finished within connect's rounds; resumed and session are set only
    // then.
    bool done = false;
    bool resumed = false;
    SessionPtr session;  // the client's session to offer next time
  };

  // One connection, offering `offer` (may be null), through a pair of
  // memory pipes; the server sends one byte so that the client reads the
  // tickets that follow a TLS 1.3 handshake.
  static Result connect(SSL_CTX* server_ctx, SSL_CTX* client_ctx, SSL_SESSION* offer) {
    // New SSL objects on each call, so only the server context's cache and the offered session
    // carry over between connections.
    std::unique_ptr<SSL, SslFree> s(SSL_new(server_ctx)), c(SSL_new(client_ctx));
    BIO *server_end = nullptr, *client_end = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&server_end, 0, &client_end, 0), 1);
    SSL_set_bio(s.get(), server_end, server_end);
    SSL_set_bio(c.get(), client_end, client_end);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    // Must come before the first handshake call, which is when the client offers it.
    if (offer) SSL_set_session(c.get(), offer);
    Result r;
    // Each round lets the client and then the server consume what the other wrote; the cap of 20
    // ends a stalled handshake with done false instead of looping.
    for (int i = 0; i < 20 && !r.done; ++i) {
      const int rc = SSL_do_handshake(c.get());
      const int rs = SSL_do_handshake(s.get());
      r.done = rc == 1 && rs == 1;
    }
    if (r.done) {
      char byte = 0;
      // The client's read of this byte takes in the TLS 1.3 tickets the server sent after the
      // handshake, so the session taken below carries the newest ticket.
      EXPECT_EQ(SSL_write(s.get(), "x", 1), 1);
      EXPECT_EQ(SSL_read(c.get(), &byte, 1), 1);
      r.resumed = SSL_session_reused(c.get()) == 1;
      r.session.reset(SSL_get1_session(c.get()));
      SSL_shutdown(c.get());
      SSL_shutdown(s.get());
    }
    // Leaves no queued error from this connection to surface in a later OpenSSL call.
    ERR_clear_error();
    return r;
  }

  inline static std::string pki_;
};

// Round 0 offers nothing and runs a full handshake; rounds 1 to 4 each offer the session the round
// before got back, and resume.
TEST_F(TlsSessionsTest, AReturningClientResumesAndHoldsOneSession) {
  std::string error;
  SslCtxPtr srv = server(&error);
  ASSERT_TRUE(srv) << error;
  SslCtxPtr cli = client();
  SessionPtr session;
  std::vector<bool> resumed;
  for (int i = 0; i < 5; ++i) {
    Result r = connect(srv.get(), cli.get(), session.get());
    ASSERT_TRUE(r.done) << i;
    resumed.push_back(r.resumed);
    session = std::move(r.session);
    EXPECT_EQ(tls_sessions_held(srv.get()), 1u) << i;  // the newest ticket's
  }
  EXPECT_EQ(resumed, (std::vector<bool>{false, true, true, true, true}));
}

// A full handshake, then its session offered twice: the first offer resumes in both cases, the
// second only with a TLS 1.2 session ID, since a used TLS 1.3 ticket is refused.
TEST_F(TlsSessionsTest, ATicketIsGoodOnceASessionIdUntilItExpires) {
  std::string error;
  SslCtxPtr srv = server(&error);
  ASSERT_TRUE(srv) << error;
  const struct {
    const char* name;
    int max_version;
    bool second_use_resumes;
  } cases[] = {{"TLS 1.3 ticket", TLS1_3_VERSION, false},
               {"TLS 1.2 session ID", TLS1_2_VERSION, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SslCtxPtr cli = client(c.max_version);
    Result first = connect(srv.get(), cli.get(), nullptr);
    ASSERT_TRUE(first.done);
    Result again = connect(srv.get(), cli.get(), first.session.get());
    ASSERT_TRUE(again.done);
    EXPECT_TRUE(again.resumed);
    Result spent = connect(srv.get(), cli.get(), first.session.get());
    ASSERT_TRUE(spent.done);
    EXPECT_EQ(spent.resumed, c.second_use_resumes);
  }
}

// Three full handshakes into a cache of 2 push out the first session, so it no longer resumes
// while the newest one does.
TEST_F(TlsSessionsTest, TheOldestGoPastTheCapacityAndExpiredOnesAreNotResumed) {
  SslCtxPtr srv = small_server(2, 300);
  SslCtxPtr cli = client();
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 3; ++i) {
    Result r = connect(srv.get(), cli.get(), nullptr);
    ASSERT_TRUE(r.done);
    sessions.push_back(std::move(r.session));
  }
  EXPECT_EQ(tls_sessions_held(srv.get()), 2u);
  EXPECT_FALSE(connect(srv.get(), cli.get(), sessions[0].get()).resumed);
  EXPECT_TRUE(connect(srv.get(), cli.get(), sessions[2].get()).resumed);

  SslCtxPtr brief = small_server(8, 1);
  Result first = connect(brief.get(), cli.get(), nullptr);
  ASSERT_TRUE(first.done);
  // Waits past the one-second lifetime with margin to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Result late = connect(brief.get(), cli.get(), first.session.get());
  ASSERT_TRUE(late.done);
  EXPECT_FALSE(late.resumed);
}

}  // namespace
}  // namespace corvel

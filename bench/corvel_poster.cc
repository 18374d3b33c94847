// Posts rank reports to a corvel server exactly as the agents do in mode
// "cli": an XML-RPC call corvel("rank_info", json) on a fresh mutual-TLS
// connection per post, resuming the TLS session of the poster's previous
// post as the agents' client does, from many threads at once (each thread
// stands for one node's local master). Each post reports one rank with
// status 2, a rank number of its own, so that the receiving end can be
// checked for losses afterwards.
//
//   corvel_poster --port PORT --velkor DIR [--posters 64] [--posts 40]
//                 [--task bench] [--client agent|lean|lean-full]
//
// --client agent (the default) posts with the agent's own code (libcurl
// with the agent's TLS context, one per poster); --client lean makes the
// same exchange on the wire (a fresh TCP connection and a mutual-TLS
// handshake per post that resumes the poster's last session, the agent's
// XML-RPC document, HTTP/1.1 POST /RPC2) with one OpenSSL context shared by
// all posts, so that the posters, which stand for agents on many nodes but
// run on this machine's cores, leave the server as much of them as they can;
// --client lean-full is lean with a full handshake for every post.
//
// Prints one JSON line: posts made, posts accepted (answered true), posts
// whose session was resumed (lean only), seconds and posts per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc_transport.h"

namespace {

// One post on a fresh connection with a shared context, offering *session
// (when not null) for resumption and leaving there the session to offer
// next; true when answered 200 with the value true.
bool lean_post(SSL_CTX* ctx, int port, const std::string& body, SSL_SESSION** session,
               bool* resumed, std::string* error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "connect failed";
    if (fd >= 0) ::close(fd);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "127.0.0.1");
  if (session && *session) SSL_set_session(ssl, *session);
  bool ok = false;
  if (SSL_connect(ssl) == 1) {
    const std::string request = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                body;
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      std::string response;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) response.append(buf, n);
      size_t at = response.find("\r\n\r\n");
      bool truth = false;
      ok = response.rfind("HTTP/1.1 200", 0) == 0 && at != std::string::npos &&
           agent::xmlrpc_parse_response(response.substr(at + 4), &truth, error) && truth;
      if (!ok && error->empty()) *error = response.substr(0, 80);
    }
    *resumed = SSL_session_reused(ssl) == 1;
    if (session) {
      // TLS 1.3 gives the session after the handshake: known once the
      // answer has been read.
      SSL_SESSION* next = SSL_get1_session(ssl);
      if (next) {
        if (*session) SSL_SESSION_free(*session);
        *session = next;
      }
    }
  } else {
    *error = "handshake failed";
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, velkor, task = "bench", client = "agent";
  int posters = 64, posts = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = v;
    else if (k == "--velkor") velkor = v;
    else if (k == "--posters") posters = std::atoi(v.c_str());
    else if (k == "--posts") posts = std::atoi(v.c_str());
    else if (k == "--task") task = v;
    else if (k == "--client") client = v;
  }
  if (port.empty() || velkor.empty() || posters < 1 || posts < 1) {
    std::fprintf(stderr, "usage: corvel_poster --port PORT --velkor DIR [--posters N] [--posts N]\n");
    return 2;
  }
  std::ifstream pw(velkor + "/client_passwd/key_password");
  std::stringstream password;
  password << pw.rdbuf();
  SSL_CTX* lean = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(lean, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(lean, SSL_SESS_CACHE_OFF);  // each poster keeps its own
  // A server that closes without a TLS goodbye (the Python one) must not
  // spoil the session, as it does not for the agents' client, which stops
  // reading at the end of the answer.
  SSL_CTX_set_options(lean, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(lean, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_use_certificate_file(lean, (velkor + "/debugger_client.pem").c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(lean, (velkor + "/client_plain.key").c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(lean, (velkor + "/debugger_ca.pem").c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot load the TLS material in %s\n", velkor.c_str());
    return 1;
  }

  // The agent's TLS context of each poster, made before the clock starts.
  std::vector<std::unique_ptr<agent::TlsContext>> contexts;
  if (client == "agent")
    for (int t = 0; t < posters; ++t)
      contexts.push_back(std::make_unique<agent::TlsContext>(velkor, password.str()));

  std::atomic<long> ok{0}, resumed{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < posters; ++t) {
    threads.emplace_back([&, t] {
      SSL_SESSION* session = nullptr;
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < posts; ++i) {
        const int rank = t * posts + i;
        const std::string json = "{\"task_name\": \"" + task +
                                 "\", \"rank_info_list\": [{\"port\": \"\", \"rank\": " +
                                 std::to_string(rank) + ", \"pid\": " +
                                 std::to_string(100000 + rank) +
                                 ", \"status\": 2, \"msg\": \"Failed to launch lldbserver\"}]}";
        const std::string body = agent::xmlrpc_request("corvel", "rank_info", json);
        std::string error;
        long status = 0;
        bool accepted = false;
        if (client == "lean" || client == "lean-full") {
          bool was_resumed = false;
          accepted = lean_post(lean, std::atoi(port.c_str()), body,
                               client == "lean" ? &session : nullptr, &was_resumed, &error);
          if (was_resumed) ++resumed;
        } else {
          agent::DevHTTPSConnection connection("127.0.0.1:" + port, *contexts[t],
                                               agent::RpcTimeouts{});
          std::string response;
          bool truth = false;
          accepted = connection.post("/RPC2", "text/xml", body, &status, &response, &error) &&
                     status == 200 && agent::xmlrpc_parse_response(response, &truth, &error) &&
                     truth;
        }
        if (accepted)
          ++ok;
        else
          std::fprintf(stderr, "post failed: %s (HTTP %ld)\n", error.c_str(), status);
      }
      if (session) SSL_SESSION_free(session);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long total = static_cast<long>(posters) * posts;
  SSL_CTX_free(lean);
  std::printf(
      "{\"posts\": %ld, \"accepted\": %ld, \"resumed\": %ld, \"seconds\": %.3f, "
      "\"per_second\": %.1f}\n",
      total, ok.load(), resumed.load(), seconds, total / seconds);
  return 0;
}

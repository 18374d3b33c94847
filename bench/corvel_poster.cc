// Posts rank reports to a corvel server exactly as the agents do in mode
// "cli": an XML-RPC call corvel("rank_info", json) on a fresh mutual-TLS
// connection per post (the agent's own TLS context and connection code),
// from many threads at once. Each post reports one rank with status 2, a
// rank number of its own, so that the receiving end can be checked for
// losses afterwards.
//
//   corvel_poster --port PORT --velkor DIR [--posters 64] [--posts 40]
//                 [--task bench] [--client agent|lean]
//
// --client agent (the default) posts with the agent's own code (libcurl,
// which builds a TLS context with the system's CA bundle for every
// connection); --client lean makes the same exchange on the wire (a fresh
// TCP connection and a full mutual-TLS handshake per post, the agent's
// XML-RPC document, HTTP/1.1 POST /RPC2) with one OpenSSL context shared by
// all posts, so that the posters, which stand for agents on many nodes but
// run on this machine's cores, leave the server as much of them as they can.
//
// Prints one JSON line: posts made, posts accepted (answered true), seconds
// and posts per second.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// One post on a fresh connection with a shared context; true when answered
// 200 with the value true.
bool lean_post(SSL_CTX* ctx, int port, const std::string& body, std::string* error) {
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
  agent::TlsContext context(velkor, password.str());
  SSL_CTX* lean = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(lean, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(lean, SSL_SESS_CACHE_OFF);  // full handshakes only
  SSL_CTX_set_verify(lean, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_use_certificate_file(lean, (velkor + "/debugger_client.pem").c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(lean, (velkor + "/client_plain.key").c_str(),
                                  SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(lean, (velkor + "/debugger_ca.pem").c_str(), nullptr) != 1) {
    std::fprintf(stderr, "cannot load the TLS material in %s\n", velkor.c_str());
    return 1;
  }

  std::atomic<long> ok{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < posters; ++t) {
    threads.emplace_back([&, t] {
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
        if (client == "lean") {
          accepted = lean_post(lean, std::atoi(port.c_str()), body, &error);
        } else {
          agent::DevHTTPSConnection connection("127.0.0.1:" + port, context,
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
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long total = static_cast<long>(posters) * posts;
  SSL_CTX_free(lean);
  std::printf("{\"posts\": %ld, \"accepted\": %ld, \"seconds\": %.3f, \"per_second\": %.1f}\n",
              total, ok.load(), seconds, total / seconds);
  return 0;
}

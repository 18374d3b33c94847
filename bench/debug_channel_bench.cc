// The debug channel's cost to a debugger: a gdb-remote client driving a
// rank's real lldb-server, either straight over TCP (an agent without
// --secure-debug) or through corvel's end of the channel (its Unix-socket
// relay, mutual TLS to the agent, the agent's relay to the debug server's
// socket pair), the path LLDB takes inside `corvel serve --secure-debug`.
//
// The debuggee (deep_stack.c) stops itself 64 frames deep, each frame
// holding 16 KiB of stack. Measured:
//   connect     connection (and TLS handshake) to the first answer
//   round trip  one 8-byte memory read, many times
//   bt          a frame-pointer walk of the 64 frames as a debugger makes
//               it: the frame register, then one 16-byte read per frame
//   read        1 MiB of stack in the largest reads the server takes
//
//   debug_channel_bench plain NODE:PORT
//   debug_channel_bench tls NODE:PORT CERT KEY CA RELAY_DIR
// Prints one JSON object. Nothing here asserts a timing.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

class Remote {
 public:
  explicit Remote(int fd) : fd_(fd) {}
  ~Remote() { ::close(fd_); }

  void send(const std::string& payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
    write_all("$" + payload + tail);
  }
  void write_all(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }
  // The next packet's payload; acknowledgements and output packets are
  // skipped.
  std::string receive() {
    for (;;) {
      const size_t start = buf_.find('$');
      if (start != std::string::npos) {
        const size_t hash = buf_.find('#', start);
        if (hash != std::string::npos && buf_.size() >= hash + 3) {
          std::string payload = buf_.substr(start + 1, hash - start - 1);
          buf_.erase(0, hash + 3);
          if (payload.size() > 1 && payload[0] == 'O' && payload != "OK") continue;
          return payload;
        }
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("the debug server closed the connection");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string ask(const std::string& payload) {
    send(payload);
    return receive();
  }

 private:
  int fd_;
  std::string buf_;
};

uint64_t le_hex(const std::string& hex) {  // little-endian bytes in hex
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < hex.size() && i < 16; i += 2)
    v |= std::stoull(hex.substr(i, 2), nullptr, 16) << (4 * i);
  return v;
}

std::string hex(uint64_t v) {
  char s[32];
  std::snprintf(s, sizeof s, "%llx", static_cast<unsigned long long>(v));
  return s;
}

int connect_tcp(const std::string& node, const std::string& port) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(node.c_str(), port.c_str(), &hints, &res) != 0 || !res)
    throw std::runtime_error("cannot resolve " + node);
  const int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
  ::freeaddrinfo(res);
  if (!ok) throw std::runtime_error("cannot connect to " + node + ":" + port);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot connect to " + path);
  return fd;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int run(int argc, char** argv) {
  if (argc < 3 || (std::string(argv[1]) == "tls" && argc < 7)) {
    std::cerr << "usage: debug_channel_bench plain NODE:PORT\n"
                 "       debug_channel_bench tls NODE:PORT CERT KEY CA RELAY_DIR\n";
    return 2;
  }
  const std::string mode = argv[1], where = argv[2];
  const std::string node = where.substr(0, where.rfind(':'));
  const std::string port = where.substr(where.rfind(':') + 1);

  std::unique_ptr<corvel::SecureChannel> channel;
  if (mode == "tls") {
    std::string error;
    channel = corvel::SecureChannel::create(argv[3], argv[4], argv[5], argv[6], &error);
    if (!channel) throw std::runtime_error(error);
  }
  const auto t_connect = Clock::now();
  int fd;
  if (channel) {
    std::string error;
    const std::string url = channel->open({node, std::stoi(port)}, &error);
    if (url.empty()) throw std::runtime_error(error);
    fd = connect_unix(url.substr(std::strlen("unix-connect://")));
  } else {
    fd = connect_tcp(node, port);
  }
  Remote r(fd);
  r.write_all("+");
  if (r.ask("QStartNoAckMode") != "OK") throw std::runtime_error("no no-ack mode");
  r.write_all("+");
  const double connect_us = us_since(t_connect);

  const std::string features = r.ask("qSupported:xmlRegisters=i386");
  size_t packet_size = 4096;
  if (auto at = features.find("PacketSize="); at != std::string::npos)
    packet_size = std::stoul(features.substr(at + 11), nullptr, 16);
  // Continue from the entry stop to the debuggee's own trap, 64 frames down.
  r.ask("?");
  const std::string stop = r.ask("c");
  if (stop.empty() || stop[0] != 'T') throw std::runtime_error("unexpected stop: " + stop);
  if (r.ask("qRegisterInfo6").find("name:rbp;") == std::string::npos ||
      r.ask("qRegisterInfo7").find("name:rsp;") == std::string::npos)
    throw std::runtime_error("not the x86-64 register layout this benchmark knows");
  const uint64_t rsp = le_hex(r.ask("p7"));

  std::vector<double> trips;
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    r.ask("m" + hex(rsp) + ",8");
    trips.push_back(us_since(t0));
  }

  std::vector<double> bts;
  int frames = 0;
  for (int i = 0; i < 100; ++i) {
    const auto t0 = Clock::now();
    uint64_t fp = le_hex(r.ask("p6"));
    for (frames = 0; frames < 64 && fp; ++frames) {
      const std::string rec = r.ask("m" + hex(fp) + ",10");  // saved frame pointer, return address
      fp = le_hex(rec.substr(0, 16));
    }
    bts.push_back(us_since(t0));
  }

  const size_t total = 1 << 20;
  const size_t chunk = std::min<size_t>(32768, (packet_size - 16) / 2);
  std::vector<double> reads;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    for (size_t off = 0; off < total; off += chunk) {
      const std::string got = r.ask("m" + hex(rsp + off) + "," + hex(chunk));
      if (got.size() != 2 * chunk) throw std::runtime_error("short read: " + got.substr(0, 8));
    }
    reads.push_back(us_since(t0));
  }
  r.send("k");  // the debuggee is done with; the server ends with it

  std::printf(
      "{\"mode\": \"%s\", \"connect_ms\": %.2f, \"round_trip_us_median\": %.1f, "
      "\"round_trip_us_p99\": %.1f, \"bt_frames\": %d, \"bt_ms_median\": %.2f, "
      "\"read_chunk\": %zu, \"read_mib_s_median\": %.1f}\n",
      mode.c_str(), connect_us / 1000, percentile(trips, 0.5), percentile(trips, 0.99), frames,
      percentile(bts, 0.5) / 1000, chunk, 1e6 / percentile(reads, 0.5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "debug_channel_bench: " << e.what() << "\n";
    return 1;
  }
}

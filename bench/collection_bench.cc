// Throughput of the node's collection server.
//
// Peer threads write realistic trace texts to a Unix socket as fast as the
// receiving end takes them, for a fixed time; three receiving ends take the
// same peers and the same bytes in turn:
//   agent   the real AgentServer, TracePool of capacity 100 as in production,
//           and a consumer thread emptying the pool every 10 ms (the agent's
//           reporter does so once a second);
//   plain   a reader that only receives and discards (one thread per
//           connection, 1 MiB receives): what the socket itself allows;
//   python  bench/py_collection_server.py, a straightforward Python
//           implementation of the same protocol, run as a subprocess.
// Cases: 1, 8 and 64 peers; 64 KiB writes (whole records, as the
// interception library sends its batches) and small writes (one record each).
//
// "records/s" counts the records the peers wrote, which every server handles
// before a case ends (the writes hold whole records); "popped" is the share
// of them that the consumer took: a full pool drops its oldest record, by
// design, and a server may leave out the records of a chunk that its pool
// would drop again at once. MB is 10^6 bytes.
//
//   collection_bench [--seconds S] [--peers 1,8,64] [--sizes big,small]
//                    [--servers agent,plain,python] [--python PATH] [--script PATH]
// COLLECTION_BENCH_VERBOSE=1 also prints each case's totals on stderr.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "server.h"
#include "trace_pool.h"
#include "utils_fd.h"

#ifndef BENCH_SOURCE_DIR
#define BENCH_SOURCE_DIR "bench"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using agent::Fd;

constexpr size_t kBigWrite = 64 * 1024;
constexpr size_t kRecordsPerPeer = 4096;
constexpr size_t kPoolCapacity = 100;  // Agent::BUFFER_CAPACITY
constexpr auto kConsumerPause = std::chrono::milliseconds(10);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "collection_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double seconds_since_epoch(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Workload

struct Write {
  size_t offset, length, records;
};

struct PeerData {
  std::string bytes;
  std::vector<Write> writes;
};

struct Workload {
  std::vector<PeerData> peers;
};

// Records as the interception library formats them, varied like a real run.
std::string make_records(int rank, int nranks, size_t count, std::vector<size_t>* ends) {
  static const char* const kOps[] = {"MPI_Send", "MPI_Recv", "MPI_Isend", "MPI_Irecv",
                                     "MPI_Wait", "MPI_Allreduce", "MPI_Bcast", "MPI_Barrier"};
  static const char* const kTypes[] = {"MPI_DOUBLE", "MPI_INT", "MPI_CHAR", "MPI_FLOAT"};
  std::mt19937 rng(static_cast<unsigned>(rank) * 7919u + 1);
  long long start_us = 1797356359544239LL + rank * 13;
  std::string out;
  char line[256];
  for (size_t i = 0; i < count; ++i) {
    const char* op = kOps[rng() % 8];
    const int peer = nranks > 1 ? static_cast<int>((rank + 1 + rng() % (nranks - 1)) % nranks)
                                : 0;
    const int tag = static_cast<int>(rng() % 100);
    const int n = 1 << (rng() % 16);
    const char* type = kTypes[rng() % 4];
    const int duration = static_cast<int>(rng() % 2000);
    start_us += duration + static_cast<int>(rng() % 50);
    int len = std::snprintf(line, sizeof line,
                            "operation:%s;rank:%d;peer:%d;tag:%d;count:%d;datatype:%s;comm:0;"
                            "start_us:%lld;duration_us:%d\n",
                            op, rank, peer, tag, n, type, start_us, duration);
    out.append(line, static_cast<size_t>(len));
    ends->push_back(out.size());
  }
  return out;
}

Workload make_workload(int npeers, bool big) {
  Workload w;
  for (int p = 0; p < npeers; ++p) {
    PeerData d;
    std::vector<size_t> ends;
    d.bytes = make_records(p, 64, kRecordsPerPeer, &ends);
    size_t begin = 0;
    if (big) {
      // Whole records, as many as fit in one write.
      size_t last = 0, records = 0;
      for (size_t end : ends) {
        if (end - begin > kBigWrite) {
          d.writes.push_back({begin, last - begin, records});
          begin = last;
          records = 0;
        }
        last = end;
        ++records;
      }
      d.writes.push_back({begin, last - begin, records});
    } else {
      for (size_t end : ends) {
        d.writes.push_back({begin, end - begin, 1});
        begin = end;
      }
    }
    w.peers.push_back(std::move(d));
  }
  return w;
}

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

Fd connect_to(const std::string& path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) die("socket");
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0)
      return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  die("connect " + path);
}

// Peer threads: each connects, writes one warm-up record (so that the server
// has taken every connection before the clock starts), then, once released,
// writes its data round and round until the deadline, and closes.
class Peers {
 public:
  Peers(const std::string& path, const Workload& w) : w_(w) {
    for (size_t p = 0; p < w.peers.size(); ++p) {
      fds_.push_back(connect_to(path));
      std::string hello = "operation:MPI_Init;rank:" + std::to_string(p) + "\n";
      if (!write_all(fds_.back().get(), hello.data(), hello.size())) die("warm-up write");
    }
  }

  // Releases the peers; returns the start time.
  Clock::time_point run_for(double seconds) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
    for (size_t p = 0; p < fds_.size(); ++p)
      threads_.emplace_back([this, p, deadline] { write_loop(p, deadline); });
    return start;
  }

  struct Written {
    uint64_t bytes = 0, records = 0;
  };
  // Joins the peers; what they wrote after their release.
  Written join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
    return {bytes_.load(), records_.load()};
  }

 private:
  void write_loop(size_t p, Clock::time_point deadline) {
    const PeerData& d = w_.peers[p];
    const int fd = fds_[p].get();
    uint64_t sent = 0, records = 0;
    size_t i = (p * 7) % d.writes.size();
    while (Clock::now() < deadline) {
      const Write& write = d.writes[i];
      if (!write_all(fd, d.bytes.data() + write.offset, write.length)) break;
      sent += write.length;
      records += write.records;
      if (++i == d.writes.size()) i = 0;
    }
    ::shutdown(fd, SHUT_WR);
    fds_[p].reset();
    bytes_ += sent;
    records_ += records;
  }

  const Workload& w_;
  std::vector<Fd> fds_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> records_{0};
};

// ---------------------------------------------------------------------------
// Receiving ends

struct Outcome {
  double seconds = 0;     // release of the peers to the last byte handled
  uint64_t bytes = 0;     // written by the peers after their release
  uint64_t records = 0;   // in those bytes
  uint64_t popped = 0;    // records the consumer took (not for plain)
};

void wait_until(const std::function<bool()>& pred, const char* what) {
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (Clock::now() > limit) {
      std::fprintf(stderr, "collection_bench: timed out waiting for %s\n", what);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Outcome run_agent_server(const std::string& path, const Workload& w, double seconds) {
  auto pool = std::make_shared<agent::TracePool>(kPoolCapacity);
  auto statuses = std::make_shared<agent::TextList>();
  auto deadlocks = std::make_shared<agent::TextList>();
  Outcome out;
  {
    agent::AgentServer server(path, pool, statuses, deadlocks);
    std::thread accept_thread([&] { server.start(); });
    Peers peers(path, w);
    // Each warm-up record arrives as a chunk of its own.
    const size_t warm_up = std::min(w.peers.size(), kPoolCapacity);
    wait_until([&] { return pool->size() >= warm_up; }, "the warm-up records");
    while (pool->size() > 0) pool->pop();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> popped{0};
    // The agent's reporter empties the pool once a second; this consumer
    // does so every 10 ms. (One that spins on an empty pool would take a
    // third of two cores from the server and the peers, which no agent
    // does.)
    std::thread consumer([&] {
      while (!done.load(std::memory_order_relaxed)) {
        while (!pool->pop().empty()) popped.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::sleep_for(kConsumerPause);
      }
    });
    const auto start = peers.run_for(seconds);
    const Peers::Written written = peers.join();
    server.wait_for_connections();
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.bytes = written.bytes;
    out.records = written.records;
    done = true;
    consumer.join();
    out.popped = popped.load();
    server.stop();
    accept_thread.join();
  }
  return out;
}

// Receives and discards, one thread per connection, like the server without
// any of its work.
class PlainReader {
 public:
  explicit PlainReader(std::string path) : path_(std::move(path)) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listen_.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0)
      die("bind " + path_);
    if (::listen(listen_.get(), agent::AgentServer::BACKLOG) != 0) die("listen");
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~PlainReader() {
    stopping_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    accept_thread_.join();
    for (auto& t : threads_) t.join();
    ::unlink(path_.c_str());
  }

  size_t accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  void wait_all_ended() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_ == 0; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      ++accepted_;
      ++open_;
      threads_.emplace_back([this, c] { read_loop(Fd(c)); });
    }
  }
  void read_loop(Fd fd) {
    std::unique_ptr<char[]> data(new char[agent::AgentServer::RECV_SIZE]);
    for (;;) {
      ssize_t n = ::recv(fd.get(), data.get(), agent::AgentServer::RECV_SIZE, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (--open_ == 0) cv_.notify_all();
  }

  const std::string path_;
  Fd listen_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t accepted_ = 0;               // guarded by mu_
  size_t open_ = 0;                   // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

Outcome run_plain_reader(const std::string& path, const Workload& w, double seconds) {
  Outcome out;
  PlainReader reader(path);
  Peers peers(path, w);
  wait_until([&] { return reader.accepted() >= w.peers.size(); }, "the connections");
  const auto start = peers.run_for(seconds);
  const Peers::Written written = peers.join();
  reader.wait_all_ended();
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.bytes = written.bytes;
  out.records = written.records;
  return out;
}

// The Python server as a subprocess, driven over its standard input/output.
class PythonServer {
 public:
  PythonServer(const std::string& python, const std::string& script, const std::string& path) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(python.c_str(), python.c_str(), script.c_str(), path.c_str(),
              static_cast<char*>(nullptr));
      std::perror("exec python");
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (read_line() != "ready") {
      std::fprintf(stderr, "collection_bench: the Python server did not start\n");
      std::exit(1);
    }
  }
  ~PythonServer() {
    std::fputs("quit\n", to_);
    std::fflush(to_);
    read_line();
    std::fclose(to_);
    std::fclose(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  struct Stats {
    uint64_t filed = 0, popped = 0, open = 0, accepted = 0;
    double last_end = 0;
  };
  Stats stats() {
    std::fputs("stats\n", to_);
    std::fflush(to_);
    Stats s;
    std::string line = read_line();
    unsigned long long f, p, o, a;
    if (std::sscanf(line.c_str(), "%llu %llu %llu %llu %lf", &f, &p, &o, &a, &s.last_end) != 5) {
      std::fprintf(stderr, "collection_bench: bad stats line from Python: %s\n", line.c_str());
      std::exit(1);
    }
    s.filed = f, s.popped = p, s.open = o, s.accepted = a;
    return s;
  }

 private:
  std::string read_line() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, from_)) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

Outcome run_python_server(const std::string& python, const std::string& script,
                          const std::string& path, const Workload& w, double seconds) {
  Outcome out;
  PythonServer server(python, script, path);
  Peers peers(path, w);
  const uint64_t npeers = w.peers.size();
  PythonServer::Stats base;
  wait_until([&] {
    base = server.stats();
    return base.accepted >= npeers && base.filed >= npeers;
  }, "the Python server's warm-up");
  const auto start = peers.run_for(seconds);
  const Peers::Written written = peers.join();
  out.bytes = written.bytes;
  out.records = written.records;
  PythonServer::Stats end;
  wait_until([&] {
    end = server.stats();
    return end.open == 0;
  }, "the Python server to finish");
  out.seconds = end.last_end - seconds_since_epoch(start);
  // A record that one receive cuts in two is filed as two, as by the agent:
  // never fewer records than written.
  if (end.filed - base.filed < out.records) {
    std::fprintf(stderr, "collection_bench: the Python server filed %llu records of %llu\n",
                 static_cast<unsigned long long>(end.filed - base.filed),
                 static_cast<unsigned long long>(out.records));
    std::exit(1);
  }
  out.popped = end.popped - base.popped;
  return out;
}

// ---------------------------------------------------------------------------

std::vector<std::string> split_list(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

struct Options {
  double seconds = 1.5;
  std::vector<int> peers = {1, 8, 64};
  std::vector<std::string> sizes = {"big", "small"};
  std::vector<std::string> servers = {"agent", "plain", "python"};
  std::string python = "/usr/bin/python3";
  std::string script = BENCH_SOURCE_DIR "/py_collection_server.py";
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "collection_bench: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seconds") {
      o.seconds = std::atof(value().c_str());
    } else if (a == "--peers") {
      o.peers.clear();
      for (auto& p : split_list(value())) o.peers.push_back(std::atoi(p.c_str()));
    } else if (a == "--sizes") {
      o.sizes = split_list(value());
    } else if (a == "--servers") {
      o.servers = split_list(value());
    } else if (a == "--python") {
      o.python = value();
    } else if (a == "--script") {
      o.script = value();
    } else {
      std::fprintf(stderr,
                   "usage: collection_bench [--seconds S] [--peers 1,8,64] [--sizes big,small]\n"
                   "         [--servers agent,plain,python] [--python PATH] [--script PATH]\n");
      std::exit(2);
    }
  }
  return o;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  for (auto& e : v)
    if (e == x) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options opt = parse_options(argc, argv);
  char dir_template[] = "/tmp/collection_bench.XXXXXX";
  if (!::mkdtemp(dir_template)) die("mkdtemp");
  const std::string dir = dir_template;
  const std::string path = dir + "/server.sock";

  std::printf("collection server throughput: %.2f s of writing per case, pool capacity %zu\n",
              opt.seconds, kPoolCapacity);
  std::printf("%-6s %-6s %-7s %13s %9s %9s %10s %8s\n", "peers", "write", "server", "records/s",
              "MB/s", "vs plain", "vs python", "popped");
  for (const std::string& size : opt.sizes) {
    const bool big = size == "big";
    for (int npeers : opt.peers) {
      const Workload w = make_workload(npeers, big);
      std::map<std::string, Outcome> results;
      // Plain first: the others are compared with it.
      for (const char* name : {"plain", "agent", "python"}) {
        if (!has(opt.servers, name)) continue;
        Outcome o;
        if (std::string(name) == "agent")
          o = run_agent_server(path, w, opt.seconds);
        else if (std::string(name) == "plain")
          o = run_plain_reader(path, w, opt.seconds);
        else
          o = run_python_server(opt.python, opt.script, path, w, opt.seconds);
        ::unlink(path.c_str());
        results[name] = o;
      }
      auto mbps = [](const Outcome& o) { return o.bytes / o.seconds / 1e6; };
      for (const char* name : {"agent", "plain", "python"}) {
        auto it = results.find(name);
        if (it == results.end()) continue;
        const Outcome& o = it->second;
        const bool plain = std::string(name) == "plain";
        const double records = static_cast<double>(o.records) / o.seconds;
        const char* verbose = std::getenv("COLLECTION_BENCH_VERBOSE");
        if (verbose && *verbose && std::string(verbose) != "0")
          std::fprintf(stderr, "  %s: %.3f s, %llu bytes, %llu records, %llu popped\n", name,
                       o.seconds, static_cast<unsigned long long>(o.bytes),
                       static_cast<unsigned long long>(o.records),
                       static_cast<unsigned long long>(o.popped));
        char vs_plain[16] = "-", vs_python[16] = "-", popped[16] = "-";
        if (results.count("plain") && !plain)
          std::snprintf(vs_plain, sizeof vs_plain, "%.2f", mbps(o) / mbps(results["plain"]));
        if (results.count("python") && std::string(name) != "python")
          std::snprintf(vs_python, sizeof vs_python, "%.1fx", mbps(o) / mbps(results["python"]));
        if (!plain && o.records > 0)
          std::snprintf(popped, sizeof popped, "%.0f%%", 100.0 * o.popped / o.records);
        std::printf("%-6d %-6s %-7s %13.0f %9.1f %9s %10s %8s\n", npeers,
                    big ? "64KiB" : "record", name, records, mbps(o), vs_plain, vs_python,
                    popped);
        std::fflush(stdout);
      }
    }
  }
  std::printf("records/s: records the peers wrote, all received and handled;\n"
              "popped: share of them the consumer took before the pool dropped them.\n");
  ::rmdir(dir.c_str());
  return 0;
}

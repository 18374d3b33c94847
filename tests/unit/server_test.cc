// The collection server: reading of trace records (Agent::parse_trace), the
// kinds and records of received chunks, and AgentServer on a real socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent.h"
#include "log.h"
#include "server.h"
#include "trace_pool.h"
#include "utils_fd.h"

using namespace std::chrono_literals;

namespace agent {
namespace {

// Polls pred until it holds or `limit` has passed; the final answer of pred.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Everything in the pool, oldest first; the pool ends empty.
std::vector<std::string> drain(TracePool& pool) {
  std::vector<std::string> out;
  while (pool.size() > 0) out.push_back(pool.pop());
  return out;
}

// Everything in the list, in the order it was filed; the list ends empty.
std::vector<std::string> drain(TextList& list) {
  std::vector<std::string> out;
  while (list.size() > 0) out.insert(out.begin(), list.pop_newest());
  return out;
}

// ---------------------------------------------------------------------------

TEST(ParseTraceTest, FieldsBecomeKeysAndTextValues) {
  static const struct {
    const char* trace;
    const char* expected;  // compact JSON, keys in the expected order
  } cases[] = {
      {"operation:MPI_Send;rank:0", R"({"operation":"MPI_Send","rank":"0"})"},
      // A repeated key takes the new value and keeps its first place.
      {"a:1;b:2;a:3", R"({"a":"3","b":"2"})"},
      // Fields with no colon, several colons or nothing in them are skipped.
      {"t:12:30:00;x:1", R"({"x":"1"})"},
      {"a:1;;b", R"({"a":"1"})"},
      {"a::b;c", "{}"},
      {";;;", "{}"},
      {"", "{}"},
      {"no fields here", "{}"},
      // Ends of the whole text and of each field are trimmed, Unicode white
      // space and the separators U+001C..U+001F included; blanks next to the
      // colon stay.
      {"\u2003a:1\x1f", R"({"a":"1"})"},
      {" a:1 ;\tb:2\u00a0;\x1c c:3 \u3000", R"({"a":"1","b":"2","c":"3"})"},
      {"a : b", R"({"a ":" b"})"},
      // Either side of the colon may be empty.
      {"a:;:b", R"({"a":"","":"b"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("trace \"") + c.trace + "\"");
    Json got = Agent::parse_trace(c.trace);
    EXPECT_TRUE(got.is_object());
    EXPECT_EQ(got.dump(), Json::parse(c.expected).dump());
  }
}

// ---------------------------------------------------------------------------

// The handlers file into AgentServer's static buffers; each test gets fresh
// ones.
class ChunkTest : public testing::Test {
 protected:
  void SetUp() override {
    AgentServer::buffer = pool_;
    AgentServer::status_buffer = statuses_;
    AgentServer::deadlock_buffer = deadlocks_;
  }
  void TearDown() override {
    AgentServer::buffer.reset();
    AgentServer::status_buffer.reset();
    AgentServer::deadlock_buffer.reset();
  }

  std::shared_ptr<TracePool> pool_ = std::make_shared<TracePool>(1000);
  std::shared_ptr<TextList> statuses_ = std::make_shared<TextList>();
  std::shared_ptr<TextList> deadlocks_ = std::make_shared<TextList>();
};

const char* kind_name(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::kStatus: return "status";
    case ChunkKind::kTrace: return "trace";
    case ChunkKind::kDeadlock: return "deadlock";
  }
  return "?";
}

TEST_F(ChunkTest, KindAndFiledRecords) {
  static const struct {
    const char* chunk;
    ChunkKind kind;
    std::vector<std::string> records;  // trace or deadlock records filed
  } cases[] = {
      // A JSON object is a status message whatever words it holds.
      {R"({"task_name": "mpi_operation_test", "rank_info_list": []})", ChunkKind::kStatus, {}},
      {R"({"task_name": "t", "rank_info_list": [{"msg": "operation not permitted"}]})",
       ChunkKind::kStatus, {}},
      {R"({"msg": "deadlock"})", ChunkKind::kStatus, {}},
      // No marker (they are matched case by case): a status message too.
      {"hello", ChunkKind::kStatus, {}},
      {"Operation Deadlock", ChunkKind::kStatus, {}},
      // Only an object is exempt from the markers.
      {"[\"operation\"]", ChunkKind::kTrace, {"operation[\"", "operation\"]"}},
      // Trace records: cut at every marker, empty pieces dropped, marker
      // put back in front.
      {"operation", ChunkKind::kTrace, {}},
      {"operationoperation", ChunkKind::kTrace, {}},
      {"operation:MPI_Send;rank:0", ChunkKind::kTrace, {"operation:MPI_Send;rank:0"}},
      {"xx operation:a;b:c", ChunkKind::kTrace, {"operationxx ", "operation:a;b:c"}},
      {"operation:a operation:b", ChunkKind::kTrace, {"operation:a ", "operation:b"}},
      {"operation:a;;operationoperation:b", ChunkKind::kTrace, {"operation:a;;", "operation:b"}},
      // Both markers: all of it is trace records.
      {"deadlockrank:1operation:x", ChunkKind::kTrace, {"operationdeadlockrank:1", "operation:x"}},
      {"operation:x deadlock", ChunkKind::kTrace, {"operation:x deadlock"}},
      // Deadlock records: cut at every marker, marker dropped, empty pieces
      // not filed.
      {"deadlockrank:1deadlockrank:2", ChunkKind::kDeadlock, {"rank:1", "rank:2"}},
      {"rank:0 deadlock rank:1", ChunkKind::kDeadlock, {"rank:0 ", " rank:1"}},
      {"deadlock", ChunkKind::kDeadlock, {}},
      {"deadlockdeadlock", ChunkKind::kDeadlock, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("chunk \"") + c.chunk + "\"");
    const ChunkKind kind = classify_chunk(c.chunk);
    EXPECT_STREQ(kind_name(kind), kind_name(c.kind));
    if (kind == ChunkKind::kTrace) AgentServer::handle_group_msg(c.chunk);
    if (kind == ChunkKind::kDeadlock) AgentServer::handle_deadlock_msg(c.chunk);
    const std::vector<std::string> filed =
        kind == ChunkKind::kTrace ? drain(*pool_) : drain(*deadlocks_);
    EXPECT_EQ(filed, c.records);
    EXPECT_EQ(pool_->size() + deadlocks_->size() + statuses_->size(), 0u)
        << "filed in the wrong buffer";
    drain(*pool_);
    drain(*deadlocks_);
  }
}

// Filing a trace text leaves the pool exactly as appending each of its
// records one at a time would (the newest ones, in order, after what the
// pool held before), with DEBUG off, when only the records the pool keeps
// are looked for, and with DEBUG on, when every record is also logged.
TEST_F(ChunkTest, TraceTextFilesLikeOneAppendPerRecord) {
  std::string many;  // more records than any pool below holds
  for (int i = 0; i < 250; ++i)
    many += "operation:MPI_Send;rank:" + std::to_string(i % 7) + ";seq:" + std::to_string(i) + "\n";
  const std::string chunks[] = {
      many,
      many.substr(37, 4000),  // begins and ends inside a record
      "operation:a operation:b",
      "xx operationoperation:a;;operation",
      "operation",
      " \u00a0 lead operation:x\u2003",  // text white space at both ends
      "operatio operation:n operationoperation:i",  // near misses of the marker
  };
  const std::string log_path = ::testing::TempDir() + "chunk_debug.log";
  for (const bool debug : {false, true}) {
    reset_logging_for_test();
    std::remove(log_path.c_str());
    if (debug) {
      ASSERT_TRUE(config_logging(log_path, true));
      testing::internal::CaptureStdout();
    }
    for (const size_t capacity : {0, 1, 3, 100}) {
      for (const size_t before : {size_t{0}, capacity / 2, capacity}) {
        for (const std::string& chunk : chunks) {
          SCOPED_TRACE(::testing::Message() << "debug " << debug << ", capacity " << capacity
                                            << ", before " << before << ", chunk \""
                                            << chunk.substr(0, 40) << "\"");
          auto pool = std::make_shared<TracePool>(capacity);
          TracePool reference(capacity);
          for (size_t i = 0; i < before; ++i) {
            pool->append("old" + std::to_string(i));
            reference.append("old" + std::to_string(i));
          }
          AgentServer::buffer = pool;
          AgentServer::handle_group_msg(chunk);
          for (std::string& record : split_trace_text(chunk)) reference.append(std::move(record));
          EXPECT_EQ(drain(*pool), drain(reference));
        }
      }
    }
    if (debug) {
      testing::internal::GetCapturedStdout();
      // The last round's lines: every record of every chunk, in order.
      std::ifstream in(log_path);
      const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      size_t at = log.rfind("Recevied trace: [operation:MPI_Send;rank:0;seq:0\n]");
      ASSERT_NE(at, std::string::npos);
      for (const std::string& chunk : chunks) {
        for (const std::string& record : split_trace_text(chunk)) {
          at = log.find("Recevied trace: [" + record + "]", at);
          ASSERT_NE(at, std::string::npos) << record;
          ++at;
        }
      }
    }
  }
  reset_logging_for_test();
  std::remove(log_path.c_str());
}

TEST_F(ChunkTest, Utf8IsCheckedAtEveryPlaceOfABlock) {
  // The check skips ASCII a block at a time (64 bytes with SSE2, else 32); a
  // sequence must be judged alike at every place of the first block, of a
  // later one and of the tail, whichever the block size.
  constexpr size_t kLength = 2 * 64 + 13;
  static const struct {
    const char* what;
    std::string bytes;
    bool valid;
  } kinds[] = {
      {"a lone continuation byte", "\x80", false},
      {"a byte never found in UTF-8", "\xff", false},
      {"an overlong encoding", "\xc0\xaf", false},
      {"an encoded surrogate", "\xed\xa0\x80", false},
      {"a lead byte cut short by ASCII", "\xe2\x82", false},
      {"a two-byte character", "\xc3\xa9", true},
      {"a four-byte character", "\xf0\x9f\x98\x80", true},
  };
  const std::string refused =
      "collection server: connection ended: received data is not valid UTF-8\n";
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    std::vector<size_t> misjudged;  // where the sequence began
    for (size_t at = 0; at + kind.bytes.size() <= kLength; ++at) {
      std::string chunk(kLength, 'a');
      chunk.replace(at, kind.bytes.size(), kind.bytes);
      testing::internal::CaptureStderr();
      const bool kept = AgentServer::handle_chunk(chunk);
      const std::string err = testing::internal::GetCapturedStderr();
      const std::vector<std::string> filed = drain(*statuses_);
      const bool right = kind.valid
                             ? kept && filed == std::vector<std::string>{chunk} && err.empty()
                             : !kept && filed.empty() && err == refused;
      if (!right) misjudged.push_back(at);
    }
    EXPECT_EQ(misjudged, std::vector<size_t>{});
  }
}

// ---------------------------------------------------------------------------

Fd connect_to(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to " << path << ": " << std::strerror(errno);
    return Fd();
  }
  return fd;
}

bool send_text(const Fd& fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a receive on the client end gives within 5 s: 0 once the server has
// closed its end, -2 when nothing came in time.
ssize_t recv_within_5s(const Fd& fd) {
  struct pollfd p = {fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -2;
  char byte;
  return ::recv(fd.get(), &byte, 1, 0);
}

// A short socket path in a fresh directory, and the buffers of one server.
class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/srv_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/s.sock";
    ASSERT_LT(path_.size(), sizeof(sockaddr_un{}.sun_path));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<AgentServer> make_server() {
    return std::make_unique<AgentServer>(path_, pool_, statuses_, deadlocks_);
  }

  bool socket_present() const {
    struct stat st;
    return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<TracePool> pool_ = std::make_shared<TracePool>(1000);
  std::shared_ptr<TextList> statuses_ = std::make_shared<TextList>();
  std::shared_ptr<TextList> deadlocks_ = std::make_shared<TextList>();
};

// Runs start() on a thread; stops and joins it before the server goes.
class Running {
 public:
  explicit Running(AgentServer& server)
      : server_(server), done_(std::async(std::launch::async, [&server] { server.start(); })) {}
  ~Running() {
    server_.stop();
    done_.wait();
  }
  std::future<void>& done() { return done_; }

 private:
  AgentServer& server_;
  std::future<void> done_;
};

TEST_F(ServerTest, SocketFileIsPrivateUntilDestruction) {
  const mode_t old_mask = ::umask(0);  // bind alone would leave 0777
  auto server = make_server();
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  server.reset();
  EXPECT_FALSE(socket_present());
}

TEST_F(ServerTest, ExistingPathIsRefused) {
  auto first = make_server();
  EXPECT_THROW(make_server(), std::system_error);
  EXPECT_TRUE(socket_present());
}

TEST_F(ServerTest, DestructionLeavesASocketThatReplacedOurs) {
  auto server = make_server();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Fd other(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  server.reset();
  EXPECT_TRUE(socket_present());
}

TEST_F(ServerTest, FilesEachChunkInItsBuffer) {
  auto server = make_server();
  // Connected and written before the accept loop runs.
  Fd client = connect_to(path_);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(send_text(client, "operation:MPI_Send;rank:0 operation:MPI_Recv;rank:1\n"));
  Running running(*server);
  ASSERT_TRUE(wait_until([&] { return pool_->size() == 2; }));
  EXPECT_EQ(drain(*pool_), (std::vector<std::string>{"operation:MPI_Send;rank:0 ",
                                                     "operation:MPI_Recv;rank:1"}));

  ASSERT_TRUE(send_text(client, "deadlockrank:0deadlockrank:1"));
  ASSERT_TRUE(wait_until([&] { return deadlocks_->size() == 2; }));
  EXPECT_EQ(drain(*deadlocks_), (std::vector<std::string>{"rank:0", "rank:1"}));

  // Two status messages in one send are one entry; leading blanks do not
  // hide the "{", so the marker words inside do not matter.
  const std::string two =
      R"({"task_name": "mpi_operation_test", "rank_info_list": [{"msg": "deadlock"}]})"
      "\n"
      R"({"task_name": "mpi_operation_test", "rank_info_list": [{"rank": 1}]})";
  ASSERT_TRUE(send_text(client, " \n" + two + "\n"));
  ASSERT_TRUE(wait_until([&] { return statuses_->size() == 1; }));
  EXPECT_EQ(drain(*statuses_), std::vector<std::string>{two});
  EXPECT_EQ(pool_->size() + deadlocks_->size(), 0u);

  // A second connection is served alongside the first.
  Fd second = connect_to(path_);
  ASSERT_TRUE(send_text(second, "plain status"));
  ASSERT_TRUE(wait_until([&] { return statuses_->size() == 1; }));
  EXPECT_EQ(drain(*statuses_), std::vector<std::string>{"plain status"});
}

TEST_F(ServerTest, BadChunkEndsOnlyItsConnection) {
  static const struct {
    const char* what;
    std::string chunk;
  } cases[] = {
      {"bytes that are not UTF-8", "\xff\xfe"},
      {"an overlong encoding", "operation:\xc0\xaf"},
      {"an encoded surrogate", "deadlock\xed\xa0\x80"},
      {"white space only", " \t\r\n"},
  };
  auto server = make_server();
  Running running(*server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd client = connect_to(path_);
    ASSERT_TRUE(send_text(client, "operation:before"));
    ASSERT_TRUE(wait_until([&] { return pool_->size() == 1; }));
    ASSERT_TRUE(send_text(client, c.chunk));
    EXPECT_EQ(recv_within_5s(client), 0) << "the server kept the connection open";
    // The earlier chunk stays; nothing of the bad one is filed.
    EXPECT_EQ(drain(*pool_), std::vector<std::string>{"operation:before"});
    EXPECT_EQ(statuses_->size() + deadlocks_->size(), 0u);
  }
  Fd later = connect_to(path_);
  ASSERT_TRUE(send_text(later, "operation:after"));
  ASSERT_TRUE(wait_until([&] { return pool_->size() == 1; }));
  EXPECT_EQ(pool_->pop(), "operation:after");
}

TEST_F(ServerTest, StopEndsTheAcceptLoop) {
  auto server = make_server();
  std::future<void> done = std::async(std::launch::async, [&] { server->start(); });
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "start() returned unasked";
  server->stop();
  const bool returned = done.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "start() goes on after stop()";
  if (!returned) {
    Fd unblock = connect_to(path_);  // lets a blocked accept see the stop
  }
  done.wait();
}

TEST_F(ServerTest, WaitForConnectionsWaitsUntilClientsClose) {
  auto server = make_server();
  Running running(*server);
  server->wait_for_connections();  // none yet: returns at once

  Fd client = connect_to(path_);
  ASSERT_TRUE(send_text(client, "operation:x"));
  ASSERT_TRUE(wait_until([&] { return pool_->size() == 1; }));  // accepted and served
  std::future<void> waited = std::async(std::launch::async, [&] { server->wait_for_connections(); });
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout)
      << "returned while a client was connected";
  client.reset();
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
  waited.wait();
}

// A connection whose thread cannot be made is closed unserved. A wait for
// the connections must still end once no thread is left, also when the
// accept loop, not the waiter, collected the last one that ended. Which of
// the two collects it is a race, so the round is repeated.
TEST_F(ServerTest, WaitForConnectionsEndsWhenAThreadCannotStart) {
  auto server = make_server();
  Running running(*server);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Fd served = connect_to(path_);
    ASSERT_TRUE(send_text(served, "operation:x"));
    ASSERT_TRUE(wait_until([&] { return pool_->size() == 1; }));
    pool_->pop();
    std::future<void> waited =
        std::async(std::launch::async, [&] { server->wait_for_connections(); });
    ASSERT_EQ(waited.wait_for(1ms), std::future_status::timeout);
    server->fail_thread_starts_for_test(1);
    served.reset();                   // the last thread ends...
    Fd refused = connect_to(path_);  // ...as a connection comes that gets none
    EXPECT_EQ(recv_within_5s(refused), 0) << "the refused connection was not closed";
    const bool returned = waited.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the wait goes on with no connection left";
    if (!returned) {
      // A connection that is served and ends wakes the waiter.
      Fd wake = connect_to(path_);
      ASSERT_TRUE(send_text(wake, "operation:y"));
      ASSERT_TRUE(wait_until([&] { return pool_->size() == 1; }));
    }
    waited.wait();
    if (!returned) break;
  }
}

}  // namespace
}  // namespace agent

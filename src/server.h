// The collection server: receiving end of a node's collection socket.
//
// Peers (the interception library in the workload's processes, and the
// node's other agents) write plain byte streams. Each receive of up to 1 MiB
// is one chunk, classified as a whole:
//   - trimmed text beginning with "{": a status message (JSON), filed whole;
//   - else containing "operation": trace records, cut at every "operation"
//     with the marker kept in front of each piece;
//   - else containing "deadlock": deadlock records, cut at every "deadlock"
//     with the marker dropped;
//   - else: a status message.
// Nothing is ever sent back.
//
// Thread-safety: start() runs the accept loop on one thread; each accepted
// connection gets a thread of its own. stop() and wait_for_connections() may
// be called from any other thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trace_pool.h"
#include "utils_fd.h"

namespace agent {

enum class ChunkKind { kStatus, kTrace, kDeadlock };

// Kind of a decoded, byte-trimmed chunk.
ChunkKind classify_chunk(std::string_view text);
// Trace records of a trace text: pieces between "operation" markers, empty
// ones dropped, each with the marker put back in front.
std::vector<std::string> split_trace_text(std::string_view text);
// Deadlock records of a deadlock text: pieces between "deadlock" markers,
// including empty ones (the caller files only the non-empty ones).
std::vector<std::string_view> split_deadlock_text(std::string_view text);
// The UTF-8 check of every chunk: the same answer as is_valid_utf8, faster
// on the ASCII text that traces are made of.
bool chunk_is_valid_utf8(std::string_view text);

class AgentServer {
 public:
  static constexpr size_t RECV_SIZE = 1048576;
  static constexpr int BACKLOG = 5;

  // Binds and listens on server_path (which must not exist), sets the file's
  // permissions to 0600 and logs "Create uds server". Throws
  // std::system_error when the socket cannot be made.
  AgentServer(std::string server_path, std::shared_ptr<TracePool> buffer,
              std::shared_ptr<TextList> status_buffer, std::shared_ptr<TextList> deadlock_buffer);
  // Stops the accept loop, waits for the connection threads and removes the
  // socket file.
  ~AgentServer();
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Accept loop: one thread per connection. Returns only after stop().
  void start();
  // Ends the accept loop; connections already accepted go on.
  void stop();
  // Blocks until every connection thread has ended, including those
  // accepted meanwhile.
  void wait_for_connections();
  // Makes the next `count` connection threads fail to start, as when the
  // system refuses a thread. For tests.
  void fail_thread_starts_for_test(int count);

  // Files the bytes of one receive. False when the connection is to end:
  // they are not valid UTF-8, or only white space (the end of the stream).
  static bool handle_chunk(std::string_view received);
  static void handle_group_msg(std::string_view ret);
  static void handle_deadlock_msg(std::string_view ret);

  // Connection handler: runs the receive loop of one connection.
  class RequestHandler {
   public:
    explicit RequestHandler(Fd connection) : connection_(std::move(connection)) {}
    void handle();

   private:
    Fd connection_;
  };

  const std::string server_path;

  static std::shared_ptr<TracePool> buffer;
  static std::shared_ptr<TextList> status_buffer;
  static std::shared_ptr<TextList> deadlock_buffer;

 private:
  void reap_finished_locked(std::unique_lock<std::mutex>& lock);

  Fd server_;
  // Identity of the socket file we bound, so that destruction never removes
  // a newer agent's socket that took the same path.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_id_ = 0;                   // guarded by mu_
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;         // guarded by mu_
  int failed_thread_starts_for_test_ = 0;  // guarded by mu_
};

}  // namespace agent

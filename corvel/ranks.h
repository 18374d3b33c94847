// The debugger side of the service: one connection per rank to its debug
// server (gdb-remote), all through one LLDB debugger in this process. A
// rank that reports a debug server is connected to (a few attempts with
// back-off), continued, or held at entry until released, and followed
// until it exits, its connection breaks, or the service detaches.
//
// What the ranks do is handed to a sink as plain StateChange values, so
// that storing and showing them needs no debugger.
//
// Thread safety: every public method may be called from any thread. The
// sink is called from the unit's own threads, at most one call per rank at
// a time and never with the unit's registry lock held; it must be
// thread-safe and must not call back into this unit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records.h"

namespace corvel {

struct RanksOptions {
  bool hold = false;           // keep new ranks stopped at entry until released
  // LLDB itself keeps trying a connection for about 5 s before it fails, so
  // an unreachable rank costs a connector about 3 * 5 + 1 + 2 = 18 s.
  int connect_attempts = 3;    // before a rank is shown unreachable
  double first_backoff = 1;    // seconds; doubled after each failed attempt
  int connectors = 32;         // connections made at once (they mostly wait)
};

// The URL that LLDB connects to for a rank's debug server, made anew for
// every connection attempt. A transport that relays the debug channel
// supplies its own (a local end of the relay); it returns "" with *error
// set when the rank cannot be reached that way. Called from the connector
// threads, also at once.
using ConnectUrl = std::function<std::string(const Endpoint&, std::string* error)>;
std::string plain_connect_url(const Endpoint& endpoint, std::string* error = nullptr);

// What the report flow needs of the debugger side; a seam for tests.
class Follower {
 public:
  virtual ~Follower() = default;
  virtual void follow(const RankKey& key, const Endpoint& endpoint) = 0;
  virtual int release(const std::string& task) = 0;
  virtual void detach_all() = 0;
};

class Ranks : public Follower {
 public:
  using Sink = std::function<void(const StateChange&)>;

  Ranks(RanksOptions options, Sink sink, ConnectUrl url = plain_connect_url);
  // Detaches from every rank (detach_all) and stops the unit's threads.
  ~Ranks() override;
  Ranks(const Ranks&) = delete;
  Ranks& operator=(const Ranks&) = delete;

  // Starts following a rank's debug server; returns at once. A rank already
  // followed at the same endpoint is left alone; at a new endpoint (its
  // agent started again) the old connection is let go first.
  void follow(const RankKey& key, const Endpoint& endpoint) override;
  // Continues the ranks of `task` held at entry; returns how many.
  int release(const std::string& task) override;
  // Lets go of every rank so that the job runs on without the service: each
  // connected process is detached (resumed if held), never killed. Further
  // follow() calls are ignored. Blocks until done.
  void detach_all() override;

  // Ranks with a live debugger connection.
  size_t connected() const;
  // The last output the rank's process wrote (its debug server forwards
  // it), at most OUTPUT_TAIL bytes.
  std::string output(const RankKey& key) const;
  static constexpr size_t OUTPUT_TAIL = 16 * 1024;

  struct Rank;

 private:
  void connect_loop();
  void event_loop();
  void connect(const std::shared_ptr<Rank>& rank);
  void emit(const std::shared_ptr<Rank>& rank, ProcessState state, std::optional<int> exit_status,
            std::string reason);
  std::shared_ptr<Rank> find_by_process(uint32_t unique_id) const;

  const RanksOptions options_;
  const Sink sink_;
  const ConnectUrl url_;

  struct Lldb;
  std::unique_ptr<Lldb> lldb_;

  mutable std::mutex mu_;
  std::map<RankKey, std::shared_ptr<Rank>> ranks_;    // guarded by mu_
  std::map<uint32_t, std::shared_ptr<Rank>> by_process_;  // guarded by mu_
  std::deque<std::shared_ptr<Rank>> queue_;          // guarded by mu_
  std::condition_variable queue_cv_;
  std::condition_variable backoff_cv_;
  bool stopping_ = false;  // guarded by mu_
  std::atomic<bool> events_stop_{false};
  std::vector<std::thread> connectors_;
  std::thread events_;
};

}  // namespace corvel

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
#include "report.h"

namespace corvel {

struct RanksOptions {
  bool hold = false;           // keep new ranks stopped at entry until released
  // LLDB itself keeps trying a connection for about 5 s before it fails, so
  // an unreachable rank costs a connector about 3 * 5 + 1 + 2 = 18 s.
  int connect_attempts = 3;    // before a rank is shown unreachable
  double first_backoff = 1;    // seconds; doubled after each failed attempt
  int connectors = 32;         // connections made at once (they mostly wait)
  int samplers = 32;           // ranks read at once for a hang report (they mostly wait)
};

// The URL that LLDB connects to for a rank's debug server, made anew for
// every connection attempt. A transport that relays the debug channel
// supplies its own (a local end of the relay); it returns "" with *error
// set when the rank cannot be reached that way. Called from the connector
// threads, also at once.
using ConnectUrl = std::function<std::string(const Endpoint&, std::string* error)>;
std::string plain_connect_url(const Endpoint& endpoint, std::string* error = nullptr);

// How the stacks of a task's ranks are read for a hang report.
struct SampleOptions {
  bool keep_stopped = false;  // leave interrupted ranks stopped instead of continuing them
  double limit = 5;           // seconds the whole reading may take; a rank not read by then is
                              // listed as such
};

// What one console command gave.
struct ConsoleResult {
  bool ok = false;
  std::string command;  // what was run (LLDB's expansion of what was typed)
  std::string output;   // the command's output and error text
  std::string error;    // why it was not run or did not finish, when not ok
};

// What the report flow needs of the debugger side; a seam for tests.
class Follower {
 public:
  virtual ~Follower() = default;
  virtual void follow(const RankKey& key, const Endpoint& endpoint) = 0;
  virtual int release(const std::string& task) = 0;
  virtual void detach_all() = 0;
  // The stacks of every thread of the task's connected ranks, by rank;
  // ranks without a debugger connection are left out.
  virtual std::map<int, report::RankSample> sample(const std::string& task,
                                                   const SampleOptions& options) {
    (void)task;
    (void)options;
    return {};
  }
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

  // Interrupts every running rank of `task` at once, reads the stacks of
  // all their threads, and continues the ranks it interrupted (unless
  // options.keep_stopped). Ranks already stopped (held at entry, crashed)
  // are read as they are and left so. Returns by options.limit (plus a
  // moment) whatever happens: a rank not read by then is in the result as
  // not read, with the reason, and is continued as soon as its reading
  // ends. Blocks.
  std::map<int, report::RankSample> sample(const std::string& task,
                                           const SampleOptions& options) override;

  // Runs one console command on a rank's debugger connection, if the
  // console's allowlist admits it (see console.h): one command at a time per
  // rank, at most `limit` seconds (an expression still running then is
  // interrupted). Blocks.
  ConsoleResult console(const RankKey& key, const std::string& line, double limit);

  // Ranks with a live debugger connection.
  size_t connected() const;
  // The last output the rank's process wrote (its debug server forwards
  // it), at most OUTPUT_TAIL bytes.
  std::string output(const RankKey& key) const;
  static constexpr size_t OUTPUT_TAIL = 16 * 1024;

  struct Rank;

 private:
  struct SampleJob;
  struct ConsoleJob;
  void sample_loop();
  void sample_rank(SampleJob& job);
  void console_loop();
  void run_console(ConsoleJob& job);
  std::shared_ptr<Rank> find(const RankKey& key) const;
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
  std::deque<std::shared_ptr<SampleJob>> sample_queue_;    // guarded by mu_
  std::condition_variable sample_cv_;
  std::deque<std::shared_ptr<ConsoleJob>> console_queue_;  // guarded by mu_
  std::condition_variable console_cv_;
  std::vector<std::thread> connectors_;
  std::vector<std::thread> samplers_;
  std::thread console_thread_;
  std::thread events_;
};

}  // namespace corvel

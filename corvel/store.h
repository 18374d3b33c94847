// The service's store: tasks, ranks, trace and deadlock records in one
// SQLite database (WAL), so that a restart keeps everything and
// `corvel status` can read it while the service is down.
//
// Thread safety: every method may be called from any thread. Writes go
// through one connection, one transaction per call, serialised by a mutex
// (SQLite allows one writer at a time anyway); reads use a small pool of
// connections of their own and never wait for a write to finish. Every
// statement is prepared once per connection, with bound parameters only.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records.h"

namespace corvel {

struct TaskSummary {
  std::string name;
  double first_seen = 0;
  double last_activity = 0;
  int ranks = 0;                     // ranks reported (with a rank number)
  std::map<std::string, int> states;  // process state -> number of ranks
  int failed = 0;                    // status-2 reports, with or without a rank
  int deadlocks = 0;
  int64_t traces = 0;                // trace records received
  int64_t kept_traces = 0;           // of which the newest are kept
};

struct RankRow {
  int rank = 0;
  std::string node;
  std::optional<int> port;
  int64_t pid = 0;
  int status = 0;
  std::string msg;
  std::string state;
  std::optional<int> exit_status;
  std::string reason;
  double first_seen = 0, last_seen = 0, state_since = 0;
};

// A status-2 report of an agent that did not know its rank.
struct UnrankedRow {
  std::string node;
  int64_t pid = 0;
  std::string msg;
  double seen = 0;
};

struct DeadlockRow {
  int64_t id = 0;
  std::string node;
  std::optional<int> rank;
  double received = 0;
  Fields fields;
};

struct CallStat {
  std::string call;
  int64_t count = 0, total_us = 0;
};

struct RankStat {
  int rank = 0;
  int64_t count = 0, total_us = 0;
};

struct TaskView {
  TaskSummary summary;
  std::vector<RankRow> ranks;
  std::vector<UnrankedRow> unranked;
  std::vector<DeadlockRow> deadlocks;  // newest first (a post's records in the order made)
  std::vector<CallStat> calls;          // by call name
  std::vector<RankStat> rank_stats;     // by rank
};

// A rank whose debug server should be connected to.
struct RankTarget {
  RankKey key;
  Endpoint endpoint;
};

class Store {
 public:
  enum class Mode { read_write, read_only };

  // Opens the database at `path`, creating it (and its schema) in
  // read_write mode. Null with *error set when it cannot.
  static std::unique_ptr<Store> open(const std::string& path, Mode mode, std::string* error);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps one post in one transaction: all of it or, on failure, nothing.
  // Appends to *connect the ranks that reported a debug server that is not
  // yet being followed. False with *error set when the write failed.
  bool apply(const Post& post, std::vector<RankTarget>* connect, std::string* error);
  // Records a rank's new process state. False when the rank is unknown or
  // the write failed.
  bool set_state(const StateChange& change);
  // At start: ranks left "reported" or "connecting" are returned to be
  // connected again; ranks that a previous run left held, running or
  // stopped lost their debug session with it and are marked lost.
  std::vector<RankTarget> recover(double now);
  // Keeps at most `n` trace and deadlock records per task (newest).
  void set_keep_records(int64_t n) { keep_records_ = n; }

  std::vector<TaskSummary> tasks();
  std::optional<TaskView> task(const std::string& name);
  // The newest deadlock record of each rank of the task, by rank.
  std::vector<DeadlockRow> newest_deadlocks(const std::string& task);
  std::vector<RankRow> ranks_in_state(const std::string& task, ProcessState state);

  // Bumped after every change; lets readers tell whether anything moved.
  uint64_t version() const { return version_.load(); }

  struct Conn;  // a connection with its prepared statements

 private:
  Store() = default;
  std::unique_ptr<Conn> open_conn(std::string* error);
  std::unique_ptr<Conn> take_reader();
  void give_back(std::unique_ptr<Conn> c);

  std::string path_;
  Mode mode_ = Mode::read_write;
  std::atomic<int64_t> keep_records_{10000};
  std::atomic<uint64_t> version_{1};
  std::mutex write_mu_;
  std::unique_ptr<Conn> writer_;  // guarded by write_mu_
  std::mutex readers_mu_;
  std::vector<std::unique_ptr<Conn>> readers_;  // idle readers, guarded by readers_mu_
};

}  // namespace corvel

// Plain data that flows through the service: what the agents post, once
// decoded and checked, and what the debugger connections observe. No
// behaviour here, so that every stage can be fed and tested without a
// network, a database or a debugger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvel {

// A flat object of text keys and text values, in the order received.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Value of `key` in `fields`, or null.
const std::string* field(const Fields& fields, const std::string& key);

// One rank's start report. `rank` is absent when the agent did not know its
// global rank; `port` is present exactly when the debug server started
// (status 1).
struct RankEntry {
  std::optional<int> rank;
  std::optional<int> port;
  int64_t pid = 0;
  int status = 0;  // 1 = debug server started, 2 = the rank failed
  std::string msg;
};

struct RankInfo {
  std::string task;
  std::vector<RankEntry> entries;
};

// Trace records of MPI calls ("operation", "rank", "duration_us", ...).
struct GroupInfo {
  std::string task;
  std::vector<Fields> traces;
};

// Deadlock records ("rank", "call", "peer", "tag", ...); they name no task.
struct DeadlockInfo {
  std::vector<Fields> records;
};

// One accepted post: its payload, the node it came from (the address of
// the local master that posted it) and when it arrived (seconds since the
// epoch).
struct Post {
  std::variant<RankInfo, GroupInfo, DeadlockInfo> payload;
  std::string node;
  double received = 0;
};

// Where a rank's debug server listens. A later transport may hand LLDB
// something else than NODE:PORT (a local relay), so the connection URL is
// made in one place from this.
struct Endpoint {
  std::string node;
  int port = 0;
};

struct RankKey {
  std::string task;
  int rank = 0;
  bool operator<(const RankKey& o) const {
    return task != o.task ? task < o.task : rank < o.rank;
  }
  bool operator==(const RankKey& o) const { return task == o.task && rank == o.rank; }
};

// The process state of a rank as the service sees it through its debugger
// connection. Stored and shown by these names.
enum class ProcessState {
  reported,     // status 1 received, no connection yet
  connecting,   // connection attempts under way
  held,         // stopped at entry, waiting to be released
  running,
  stopped,      // stopped by a signal or an interrupt; `reason` says which
  exited,       // `exit_status` holds the status
  lost,         // the debug connection broke
  unreachable,  // every connection attempt failed; `reason` says why
  detached,     // the service let go (shutdown); the rank runs on
  failed,       // the agent reported status 2: no debug server
};

const char* state_name(ProcessState s);
std::optional<ProcessState> state_from_name(const std::string& name);

// A change of a rank's process state, reported by the debugger side.
struct StateChange {
  RankKey key;
  ProcessState state = ProcessState::reported;
  std::optional<int> exit_status;
  std::string reason;
  double at = 0;  // seconds since the epoch
};

}  // namespace corvel

// The hang report: what every rank of a task is doing, merged into a tree
// and into groups of identical stacks, and who waits for whom, in words.
//
// Pure functions over plain data. The debugger side collects the stacks,
// the store holds the interception library's deadlock records (which call
// a rank has been stuck in for longer than the deadlock interval, with its
// peer, tag and communicator), and these functions turn both into the
// report. No I/O, no debugger, no clock: every case can be written as a
// table.
//
// The diagnosis says only what the data show. A rank's stack is the truth
// about where it is now; a deadlock record adds the arguments of the call,
// but only the newest record of a rank, and only while the rank is still in
// the call that record names. Where the data do not settle a question
// (a call without a record, a communicator other than the world's, a rank
// that could not be read) the finding says what is known and what is not.
//
// Thread safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::report {

// A set of ranks written compactly: "0,3", "1-2", "0-511 except 37".
// Sorts and removes duplicates; "" for the empty set.
std::string rank_set_text(std::vector<int> ranks);

// ------------------------------------------------------------------ input

struct Frame {
  std::string function;  // as the debugger names it; empty when unknown
  std::string module;    // file name of the executable or library, no directory
  std::string file;      // source file name, no directory; empty without debug information
  int line = 0;          // 0 when unknown
};

struct ThreadStack {
  uint64_t id = 0;            // the kernel's thread id
  bool main = false;          // the process's main thread
  std::vector<Frame> frames;  // innermost first, as a debugger lists them
};

enum class RankStatus {
  sampled,   // stopped and read: `threads` holds its stacks
  exited,    // the process has ended
  not_read,  // no stacks: `note` says why (no connection, no answer in time...)
};

struct RankSample {
  int rank = 0;
  RankStatus status = RankStatus::not_read;
  // not_read: why. sampled: set only when the rank was already stopped
  // before the report ("stopped: signal SIGSEGV", "held at entry"), empty
  // when it ran and was interrupted for the report. exited: how it ended.
  std::string note;
  std::optional<int> exit_status;
  std::vector<ThreadStack> threads;
};

// A deadlock record of the interception library: `rank` has been inside
// `call` longer than the deadlock interval. Fields the record lacks (or
// that are not numbers) are absent.
struct WaitRecord {
  int rank = 0;
  std::string call;
  std::optional<int> peer, tag, comm, waited_s;
  int64_t seq = 0;  // order of arrival: larger is newer
};

struct Input {
  // Every rank of the task, read or not: together they are the world
  // communicator's members.
  std::vector<RankSample> ranks;
  std::vector<WaitRecord> records;
};

// ----------------------------------------------------------------- output

// One frame as the report shows it. Frames inside an MPI call (the
// interception library's wrapper and the MPI library below it) are folded
// into one step named after the call, without a location.
struct Step {
  std::string function;
  std::string location;  // "file:line", or "" without debug information
  std::string module;    // kept to tell apart unnamed frames of different modules
  bool mpi = false;      // the MPI call the frames inward of it were folded into
  std::string label() const;  // "main hang_ring.c:32", "MPI_Recv"
  bool operator==(const Step& o) const {
    return function == o.function && location == o.location && module == o.module &&
           mpi == o.mpi;
  }
};

// The name of the MPI call that `function` is the entry of ("MPI_Recv" for
// "MPI_Recv", "PMPI_Recv" or Fortran's "mpi_recv_"), or "" when it is none.
std::string mpi_call_name(const std::string& function);

// A stack as the report shows it: outermost first, starting at main when
// main is on it, folded at the first MPI call.
std::vector<Step> fold(const ThreadStack& thread);

// A node of the merged tree: the ranks (and threads) whose stacks pass
// through this step after the steps of its ancestors.
struct Node {
  Step step;                  // empty for the root
  std::vector<int> ranks;     // sorted
  int threads = 0;
  std::vector<Node> children;  // by lowest rank, then label
};

// Ranks whose stacks are identical, step for step.
struct Group {
  std::vector<int> ranks;  // sorted
  int threads = 0;
  std::vector<Step> path;  // outermost first
  std::string text() const;  // "ranks 1-2: main hang_ring.c:32 > MPI_Barrier"
};

enum class FindingKind {
  cycle,           // ranks that wait for one another
  collective,      // ranks in a collective that others have not entered, or in different ones
  point_to_point,  // a send or receive and what its peer is doing
  unknown_wait,    // in an MPI call whose arguments are not recorded
  stale_record,    // newest records naming calls the ranks have left
  outside_mpi,     // not in an MPI call
  stopped,         // already stopped before the report (a crash, held at entry)
  exited,
  not_read,
};
const char* kind_name(FindingKind k);

struct Finding {
  FindingKind kind;
  std::string text;
  std::vector<int> ranks;  // sorted
};

enum class Verdict {
  deadlock,  // a cycle of waits: none of its ranks can go on
  waiting,   // ranks recorded as waiting, but no cycle is known
  no_hang,   // no rank is in an MPI call
  unknown,   // ranks in MPI calls with nothing recorded, or nothing read
};
const char* verdict_name(Verdict v);

struct Report {
  Verdict verdict = Verdict::unknown;
  std::string summary;            // one sentence, the first thing shown
  std::vector<Finding> findings;  // most telling first
  Node main_tree;                 // main threads
  std::vector<Group> main_groups;
  Node other_tree;                // every other thread
  std::vector<Group> other_groups;
  int ranks = 0;                  // in the task
  int ranks_read = 0;             // with stacks
};

Report make_report(const Input& input);

// The report as plain text for a terminal: summary, findings, groups and
// the merged trees.
std::string to_text(const Report& report);

}  // namespace corvel::report

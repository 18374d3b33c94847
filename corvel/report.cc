/*
 * Builds a hang report for one task from the stacks read from its ranks and each rank's newest
 * deadlock record. Diagnosis first places every rank (activity_of): not read, exited, outside MPI,
 * or inside one MPI call. It then builds a wait-for graph from point-to-point waits and
 * world-communicator collectives, turns its cycles into deadlock findings, words the remaining
 * facts as findings grouped by identical text, and picks a verdict. make_report then merges the
 * folded stacks of main threads and of other threads into trees and per-path groups, and to_text
 * renders all of it. The graph has to be complete before cycles() runs.
 */
#include "report.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace corvel::report {
namespace {

// Open MPI's Fortran handle of MPI_COMM_WORLD, which is what the
// interception library records as "comm".
constexpr int WORLD_COMM = 0;

// Expects sorted, duplicate-free ranks and collapses each run of consecutive values into
// "first-last". For {1,2,3,5,7,8}: i=0 extends j to 2 and gives "1-3", i=3 gives "5", i=4 gives
// "7-8", so the result is "1-3,5,7-8". An empty input gives "".
std::string runs_text(const std::vector<int>& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j + 1 < s.size() && s[j + 1] == s[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(s[i]);
    if (j > i) out += "-" + std::to_string(s[j]);
    i = j + 1;
  }
  return out;
}

// Takes its argument by value, so callers can move a vector in and get it back ordered with
// repeated ranks dropped. Every rank list that ends up in text or in a Finding passes through
// here.
std::vector<int> sorted_unique(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// "rank 3" or "ranks 1-2".
std::string ranks_phrase(const std::vector<int>& ranks) {
  return (ranks.size() == 1 ? "rank " : "ranks ") + rank_set_text(ranks);
}

// Verb forms for one or several subjects.
std::string verb(const std::vector<int>& ranks, const char* one, const char* many) {
  return ranks.size() == 1 ? one : many;
}

// Upper-cases only the first byte. The cast through unsigned char keeps bytes above 127 from
// reaching toupper as negative values.
std::string capitalized(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// Keeps what follows the last '/', or the whole path when it has no slash, so "src/a/x.c" becomes
// "x.c".
std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ------------------------------------------------------------ MPI calls

enum class Kind {
  // The kind decides who a rank in the call waits for, both in the wait-for graph and in how a
  // call's recorded peer is worded.
  send,        // waits for its peer to receive
  recv,        // waits for its peer (or anyone) to send
  exchange,    // a send and a receive at once; the record names the send side
  completion,  // waits for requests that no record names
  sync_collective,    // nobody leaves before every member has entered
  rooted_from_root,   // the members wait for the root (Bcast, Scatter)
  rooted_to_root,     // the root waits for the members (Reduce, Gather)
  prefix_collective,  // rank i waits for the members below it (Scan)
  other,
};

// Lookup is exact and case-sensitive, so the name must already be in the "MPI_Xxx" form that
// mpi_call_name produces. Any call not listed, such as a nonblocking send, is Kind::other. The
// function-local static map is built once, on first use.
Kind kind_of(const std::string& call) {
  static const std::map<std::string, Kind> kinds = {
      {"MPI_Send", Kind::send},
      {"MPI_Ssend", Kind::send},
      {"MPI_Bsend", Kind::send},
      {"MPI_Rsend", Kind::send},
      {"MPI_Recv", Kind::recv},
      {"MPI_Probe", Kind::recv},
      {"MPI_Mprobe", Kind::recv},
      {"MPI_Sendrecv", Kind::exchange},
      {"MPI_Sendrecv_replace", Kind::exchange},
      {"MPI_Wait", Kind::completion},
      {"MPI_Waitall", Kind::completion},
      {"MPI_Waitany", Kind::completion},
      {"MPI_Waitsome", Kind::completion},
      {"MPI_Barrier", Kind::sync_collective},
      {"MPI_Allreduce", Kind::sync_collective},
      {"MPI_Allgather", Kind::sync_collective},
      {"MPI_Allgatherv", Kind::sync_collective},
      {"MPI_Alltoall", Kind::sync_collective},
      {"MPI_Alltoallv", Kind::sync_collective},
      {"MPI_Alltoallw", Kind::sync_collective},
      {"MPI_Reduce_scatter", Kind::sync_collective},
      {"MPI_Reduce_scatter_block", Kind::sync_collective},
      {"MPI_Bcast", Kind::rooted_from_root},
      {"MPI_Scatter", Kind::rooted_from_root},
      {"MPI_Scatterv", Kind::rooted_from_root},
      {"MPI_Reduce", Kind::rooted_to_root},
      {"MPI_Gather", Kind::rooted_to_root},
      {"MPI_Gatherv", Kind::rooted_to_root},
      {"MPI_Scan", Kind::prefix_collective},
      {"MPI_Exscan", Kind::prefix_collective},
  };
  // A miss falls through to Kind::other rather than failing.
  auto it = kinds.find(call);
  return it == kinds.end() ? Kind::other : it->second;
}

// Only these four kinds take part in the collective analysis. Send, recv, exchange, completion and
// other are handled as point-to-point or unknown waits.
bool collective(Kind k) {
  return k == Kind::sync_collective || k == Kind::rooted_from_root ||
         k == Kind::rooted_to_root || k == Kind::prefix_collective;
}

// --------------------------------------------------------- rank activity

enum class Doing { not_read, exited, outside, in_call };

// One rank's diagnosed state. `sample` and `record` point into the Input given to Diagnosis, so an
// Activity is only valid while that Input lives.
struct Activity {
  const RankSample* sample = nullptr;
  Doing doing = Doing::not_read;
  std::string call;                  // in_call
  std::string where;                 // outside: the innermost telling step
  const WaitRecord* record = nullptr;  // in_call: the newest record, when it names this call
  bool stale = false;                // the newest record names a call the rank has left
  // Read, but its main thread's stack ends before main and outside MPI
  // (code without symbols, a library LLDB has not loaded yet): where it is
  // is not known, so it counts as not read; `where` says where it ends.
  bool unplaced = false;
  // The call the newest record names, set only when `stale` is.
  std::string stale_call;
  // Derived from `call` on every use; an empty call maps to Kind::other.
  Kind kind() const { return kind_of(call); }
  // Empty when there is no usable record, or when the record did not capture a communicator.
  std::optional<int> comm() const { return record ? record->comm : std::nullopt; }
};

// A negative tag is worded as a wildcard. An absent tag is worded as unrecorded rather than
// omitted, because this text also forms grouping keys and edge reasons.
std::string tag_text(std::optional<int> tag) {
  if (!tag) return "an unrecorded tag";
  return *tag < 0 ? "any tag" : "tag " + std::to_string(*tag);
}

std::string comm_text(int comm) { return "comm " + std::to_string(comm); }

// "MPI_Send to 3 with tag 7", "MPI_Barrier on comm 0", "MPI_Recv" without a record.
std::string call_text(const Activity& a) {
  std::string s = a.call;
  const WaitRecord* r = a.record;
  if (!r) return s;
  switch (a.kind()) {
    case Kind::send:
    case Kind::exchange:
      // For an exchange only the send side is recorded, so only its destination and tag can be
      // shown.
      if (r->peer) s += " to " + std::to_string(*r->peer);
      if (r->tag) s += " with " + tag_text(r->tag);
      break;
    case Kind::recv:
      // A negative source is worded as a wildcard receive.
      if (r->peer) s += " from " + (*r->peer < 0 ? std::string("any rank") : std::to_string(*r->peer));
      if (r->tag) s += " with " + tag_text(r->tag);
      break;
    case Kind::rooted_from_root:
    case Kind::rooted_to_root:
      if (r->peer) s += " with root " + std::to_string(*r->peer);
      break;
    default:
      break;
  }
  // Collectives always name their communicator. Point-to-point calls name it only off the world
  // communicator, so a send on comm 0 reads "MPI_Send to 3 with tag 7" and a barrier on comm 0
  // reads "MPI_Barrier on comm 0".
  if (r->comm && (collective(a.kind()) || *r->comm != WORLD_COMM)) s += " on " + comm_text(*r->comm);
  return s;
}

// The innermost step worth naming for a rank outside MPI: the innermost one
// with a source location (the program's own code), else the innermost.
std::string telling_step(const std::vector<Step>& steps) {
  // Steps run outermost first, so walking them in reverse finds the innermost step that has a file
  // location.
  for (auto it = steps.rbegin(); it != steps.rend(); ++it)
    if (!it->location.empty()) return it->label();
  // No step has a location: the innermost step is named as it is, even when it shows only a
  // module.
  return steps.empty() ? "an unknown place" : steps.back().label();
}

// Classifies one sampled rank and decides whether its newest record still describes what it is
// doing. `newest` may be null when the rank has no record.
Activity activity_of(const RankSample& s, const WaitRecord* newest) {
  Activity a;
  a.sample = &s;
  // An unread rank keeps the default Activity, whose `doing` is already not_read.
  if (s.status == RankStatus::not_read) return a;
  if (s.status == RankStatus::exited) {
    a.doing = Doing::exited;
    return a;
  }
  // The thread to diagnose: the main thread, or else the first thread in an
  // MPI call.
  std::vector<const ThreadStack*> order;
  // Main threads go first and the rest keep their order. The main thread therefore decides when it
  // is inside MPI; otherwise the first other thread found in a call does.
  for (const auto& t : s.threads)
    if (t.main) order.push_back(&t);
  for (const auto& t : s.threads)
    if (!t.main) order.push_back(&t);
  // Assumed until some thread's folded stack ends in an MPI step.
  a.doing = Doing::outside;
  for (const ThreadStack* t : order) {
    const std::vector<Step> steps = fold(*t);
    // fold stops at the first MPI frame, so an MPI step can only ever be the last one.
    if (!steps.empty() && steps.back().mpi) {
      a.doing = Doing::in_call;
      a.call = steps.back().function;
      break;
    }
    // `where` is taken only from the first thread examined, normally the main thread.
    if (a.where.empty()) a.where = telling_step(steps);
  }
  // A rank that was read but whose debugger listed no threads cannot be placed. It counts as not
  // read, though it is marked unplaced.
  if (a.doing == Doing::outside && order.empty()) {
    a.doing = Doing::not_read;
    a.unplaced = true;
    a.where = "the debugger listed no threads";
  } else if (a.doing == Doing::outside && order.front()->main &&
             std::none_of(order.front()->frames.begin(), order.front()->frames.end(),
                          [](const Frame& f) { return f.function == "main"; })) {
    // Here the first thread is a main thread and none of its raw frames is named main. The folded
    // stack is then just the whole unsymbolised stack, so "outside MPI" cannot be trusted and the
    // rank is treated as unplaced.
    a.doing = Doing::not_read;
    a.unplaced = true;
    a.where = "the main thread's stack ends in " + a.where +
              " before reaching main: code without symbols, or a library the debugger has not "
              "loaded yet";
  }
  // The record is attached only when the rank is in exactly the call it names. Any other case
  // marks it stale: a different call, outside MPI, exited or unread. A record for MPI_Recv while
  // the rank now sits in MPI_Barrier is stale and ignored.
  if (newest) {
    if (a.doing == Doing::in_call && newest->call == a.call) {
      a.record = newest;
    } else {
      a.stale = true;
      a.stale_call = newest->call;
    }
  }
  return a;
}

// What a rank is doing, as the second half of a finding about a rank that
// waits for it.
std::string doing_text(int rank, const Activity* a) {
  // Builds the clause that completes another rank's finding, for example "rank 2 has exited
  // (status 1)".
  const std::string who = "rank " + std::to_string(rank);
  // A null Activity means the recorded peer number matches no rank that was sampled for this task.
  if (!a) return who + " is not a rank of this task";
  switch (a->doing) {
    case Doing::not_read:
      if (a->unplaced) return who + "'s place is not known (" + a->where + ")";
      return who + " could not be read (" + a->sample->note + ")";
    case Doing::exited:
      return who + " has exited" +
             (a->sample->exit_status ? " (status " + std::to_string(*a->sample->exit_status) + ")"
                                     : std::string());
    case Doing::outside:
      return who + " is not in an MPI call (in " + a->where + ")";
    case Doing::in_call:
      break;
  }
  std::string s = who + " is in " + call_text(*a);
  // The missing-arguments note is added only for kinds that have arguments worth recording;
  // Kind::other does not.
  if (!a->record && a->kind() != Kind::other) s += " (its arguments are not recorded)";
  return s;
}

// The result of asking whether the peer's current call could complete a rank's send or receive.
// `unknown` is used where the records are not enough to decide.
enum class Match { matches, differs, unknown };

// Could `b` (the peer's current call) complete `a` (a send or receive of
// rank `ra` on the world communicator to or from rank `rb`)?
Match match(int ra, const Activity& a, const Activity& b) {
  // Callers must pass an `a` that has a record and is a send or a receive; its record is
  // dereferenced below. A peer that is not inside a call cannot complete anything.
  if (b.doing != Doing::in_call) return Match::differs;
  const Kind kb = b.kind();
  // A peer in a point-to-point call without a record might still be the partner, so the answer is
  // unknown. A peer in any other call cannot be the partner.
  if (!b.record) return kb == Kind::send || kb == Kind::recv || kb == Kind::exchange
                            ? Match::unknown : Match::differs;
  // Communicators differ only when both are recorded; a missing one leaves the question open.
  const WaitRecord& x = *a.record;
  const WaitRecord& y = *b.record;
  if (y.comm && x.comm && *y.comm != *x.comm) return Match::differs;
  // `want` is the receiving side's tag, and a negative value there accepts every tag. Either tag
  // missing gives an empty optional, which callers turn into unknown.
  auto tags_meet = [](std::optional<int> want, std::optional<int> have) {
    if (!want || !have) return std::optional<bool>();
    return std::optional<bool>(*want < 0 || *want == *have);
  };
  // For a receive, the peer must be sending, and an exchange's record names its send side. Its
  // destination must be this rank. Receiving from 1 with tag 8 while rank 1 sends to this rank
  // with tag 8 matches.
  if (a.kind() == Kind::recv) {
    if (kb != Kind::send && kb != Kind::exchange) return Match::differs;
    if (!y.peer) return Match::unknown;
    if (*y.peer != ra) return Match::differs;
    auto t = tags_meet(x.tag, y.tag);
    return !t ? Match::unknown : *t ? Match::matches : Match::differs;
  }
  // a is a send.
  if (kb == Kind::exchange) return Match::unknown;  // its receive side is not recorded
  if (kb != Kind::recv) return Match::differs;
  if (!y.peer) return Match::unknown;
  // The peer's receive accepts this send when its source is a wildcard or is this rank. A send to
  // 2 with tag 5 meets a receive from any rank with any tag.
  if (*y.peer >= 0 && *y.peer != ra) return Match::differs;
  auto t = tags_meet(y.tag, x.tag);
  return !t ? Match::unknown : *t ? Match::matches : Match::differs;
}

// One wait in the wait-for graph: the rank owning the edge list waits for rank `to`, and `why` is
// shown in cycle findings.
struct Edge {
  int to;
  std::string why;  // "MPI_Recv, tag 8"
};

}  // namespace

// --------------------------------------------------------------- public

std::string rank_set_text(std::vector<int> ranks) {
  // Sorting and dropping duplicates first makes the hole count exact. An empty list yields "".
  ranks = sorted_unique(std::move(ranks));
  if (ranks.empty()) return "";
  // The span is computed in long so that the difference of two int extremes plus one cannot
  // overflow int.
  const long span = static_cast<long>(ranks.back()) - ranks.front() + 1;
  const long holes = span - static_cast<long>(ranks.size());
  // A long range with a few ranks missing reads best as the range and its
  // exceptions ("0-511 except 37"); anything else as runs ("0,3", "1-2,5").
  if (holes > 0 && ranks.size() >= 8 && holes * 4 <= static_cast<long>(ranks.size())) {
    // Chosen for at least 8 ranks with at most a quarter of the span missing. {0..9 without 4} has
    // 9 ranks, a span of 10 and 1 hole; 1*4 <= 9 gives "0-9 except 4". {0,1,2,5} has only 4 ranks,
    // so it stays as the runs "0-2,5".
    std::vector<int> missing;
    for (size_t i = 0; i + 1 < ranks.size(); ++i)
      for (int r = ranks[i] + 1; r < ranks[i + 1]; ++r) missing.push_back(r);
    return std::to_string(ranks.front()) + "-" + std::to_string(ranks.back()) + " except " +
           runs_text(missing);
  }
  return runs_text(ranks);
}

std::string Step::label() const {
  std::string name = function.empty() ? "??" : function;
  if (!location.empty()) return name + " " + location;
  if (function.empty() && !module.empty()) return name + " (" + module + ")";
  return name;
}

// Maps a frame's function name to the canonical C call name, or to "" when it is not an MPI entry
// point. Both C and Fortran spellings are recognised, and the profiling "P" prefix is dropped.
std::string mpi_call_name(const std::string& function) {
  // Cuts off an argument list, as in a demangled signature, leaving the bare name.
  std::string f = function.substr(0, function.find('('));
  // rfind(prefix, 0) == 0 is a starts-with test. Dropping the first character turns "PMPI_Send"
  // into "MPI_Send".
  if (f.rfind("PMPI_", 0) == 0) f = f.substr(1);
  if (f.rfind("MPI_", 0) == 0) {
    return f.size() > 4 && std::isupper(static_cast<unsigned char>(f[4])) ? f : "";
  }
  // Fortran: mpi_recv_, pmpi_recv__ (the compiler's trailing underscores).
  if (f.rfind("pmpi_", 0) == 0) f = f.substr(1);
  // Fortran symbols are lower case and end in underscores; anything else that is not C-style MPI
  // is rejected here.
  if (f.rfind("mpi_", 0) != 0 || f.back() != '_') return "";
  while (!f.empty() && f.back() == '_') f.pop_back();
  // After the trailing underscores are removed, the rest must be lower-case letters, digits and
  // inner underscores. "pmpi_file_open__" becomes "mpi_file_open" and yields "MPI_File_open".
  std::string rest = f.substr(4);
  if (rest.empty() || !std::islower(static_cast<unsigned char>(rest[0]))) return "";
  for (char c : rest)
    if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) &&
        c != '_')
      return "";
  return "MPI_" + capitalized(rest);
}

// Frames come innermost first (index 0), and the steps are built outermost first. The walk stops
// at the first MPI frame, which becomes the last step, so everything inside the MPI library
// disappears from the path. An empty stack yields no steps.
std::vector<Step> fold(const ThreadStack& thread) {
  const auto& frames = thread.frames;
  // Outermost first; what runs before main (the C runtime) is left out.
  int start = static_cast<int>(frames.size()) - 1;
  // Searching from the outer end keeps the outermost frame named main. When no frame is named
  // main, the whole stack is kept.
  for (int i = start; i >= 0; --i) {
    if (frames[i].function == "main") {
      start = i;
      break;
    }
  }
  std::vector<Step> steps;
  // Walks inward from main, one step per frame, until an MPI call is met.
  for (int i = start; i >= 0; --i) {
    const Frame& f = frames[i];
    const std::string call = mpi_call_name(f.function);
    // Only the canonical call name is kept for this step; module and location are dropped so that
    // all ranks in the same call share one step.
    if (!call.empty()) {
      // The interception library's wrapper and everything inside the MPI
      // library are one step: the call the program made.
      Step s;
      s.function = call;
      s.mpi = true;
      steps.push_back(std::move(s));
      break;
    }
    Step s;
    s.function = f.function;
    s.module = f.module;
    if (!f.file.empty() && f.line > 0)
      s.location = base_name(f.file) + ":" + std::to_string(f.line);
    else if (!f.file.empty())
      s.location = base_name(f.file);
    // A location is "file:line", or just the file when the line is not positive, and is empty
    // without a file.
    steps.push_back(std::move(s));
  }
  return steps;
}

// The stored names of finding kinds. A value outside the enum prints "?".
const char* kind_name(FindingKind k) {
  switch (k) {
    case FindingKind::cycle: return "cycle";
    case FindingKind::collective: return "collective";
    case FindingKind::point_to_point: return "point_to_point";
    case FindingKind::unknown_wait: return "unknown_wait";
    case FindingKind::stale_record: return "stale_record";
    case FindingKind::outside_mpi: return "outside_mpi";
    case FindingKind::stopped: return "stopped";
    case FindingKind::exited: return "exited";
    case FindingKind::not_read: return "not_read";
  }
  return "?";
}

// The stored names of verdicts, with "?" for a value outside the enum.
const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::deadlock: return "deadlock";
    case Verdict::waiting: return "waiting";
    case Verdict::no_hang: return "no_hang";
    case Verdict::unknown: return "unknown";
  }
  return "?";
}

// Renders one group as "ranks 0-3 (8 threads): main x.c:10 > MPI_Barrier", with each step of the
// shared path in order.
std::string Group::text() const {
  std::string s = ranks_phrase(ranks);
  // The thread count appears only when some rank adds more than one thread to this path.
  if (threads > static_cast<int>(ranks.size())) s += " (" + std::to_string(threads) + " threads)";
  s += ":";
  for (size_t i = 0; i < path.size(); ++i) s += (i ? " > " : " ") + path[i].label();
  return s;
}

namespace {

// Adds one thread's folded path to the tree. Every node on the way, the root included, gains the
// rank and one thread. A rank may be pushed several times by different threads; finish_tree
// removes the repeats.
void add_path(Node& root, int rank, const std::vector<Step>& steps) {
  Node* node = &root;
  node->ranks.push_back(rank);
  node->threads++;
  // A child is reused when its step compares equal, so threads with a common prefix share nodes
  // and the tree branches where their paths differ.
  for (const Step& step : steps) {
    auto it = std::find_if(node->children.begin(), node->children.end(),
                           [&](const Node& c) { return c.step == step; });
    if (it == node->children.end()) {
      node->children.push_back(Node{step, {}, 0, {}});
      it = node->children.end() - 1;
    }
    node = &*it;
    node->ranks.push_back(rank);
    node->threads++;
  }
}

// Removes repeated ranks from every node, children first. Siblings are then ordered by their
// lowest rank, with the step label breaking ties. Every child holds at least one rank, so front()
// is valid.
void finish_tree(Node& n) {
  n.ranks = sorted_unique(std::move(n.ranks));
  for (Node& c : n.children) finish_tree(c);
  std::sort(n.children.begin(), n.children.end(), [](const Node& a, const Node& b) {
    if (a.ranks.front() != b.ranks.front()) return a.ranks.front() < b.ranks.front();
    return a.step.label() < b.step.label();
  });
}

// A key that is equal exactly when two paths have the same steps. Control characters separate the
// fields, so adjacent fields cannot run together, and the final separator differs for MPI steps.
std::string path_key(const std::vector<Step>& path) {
  std::string k;
  for (const Step& s : path)
    k += s.function + '\x1f' + s.location + '\x1f' + s.module + (s.mpi ? "\x1e" : "\x1d");
  return k;
}

// Merges either the main threads or all other threads of the sampled ranks into a tree and into
// groups of threads with the same path. Only ranks whose status is `sampled` contribute.
void merge(const Input& input, bool main_threads, Node* tree, std::vector<Group>* groups) {
  std::map<std::string, Group> by_path;
  for (const RankSample& s : input.ranks) {
    // Unread and exited ranks have no stacks to merge.
    if (s.status != RankStatus::sampled) continue;
    for (const ThreadStack& t : s.threads) {
      if (t.main != main_threads) continue;
      const std::vector<Step> steps = fold(t);
      add_path(*tree, s.rank, steps);
      // Looking up a new key default-constructs a group, whose path is filled from the first
      // thread that reaches it.
      Group& g = by_path[path_key(steps)];
      if (g.path.empty()) g.path = steps;
      g.ranks.push_back(s.rank);
      g.threads++;
    }
  }
  finish_tree(*tree);
  // Groups are moved out in key order and then sorted by lowest rank, so their order follows the
  // ranks rather than the key bytes.
  for (auto& [key, g] : by_path) {
    g.ranks = sorted_unique(std::move(g.ranks));
    groups->push_back(std::move(g));
  }
  // Group ranks are deduplicated just above and hold at least one rank, so front() is valid.
  std::sort(groups->begin(), groups->end(), [](const Group& a, const Group& b) {
    if (a.ranks.front() != b.ranks.front()) return a.ranks.front() < b.ranks.front();
    return a.text() < b.text();
  });
}

// Strongly connected components of the wait-for graph (Tarjan), each sorted.
std::vector<std::vector<int>> components(const std::map<int, std::vector<Edge>>& graph,
                                         const std::vector<int>& nodes) {
  std::map<int, int> index, low;
  std::set<int> on_stack;
  std::vector<int> stack;
  std::vector<std::vector<int>> out;
  int next = 0;
  // A recursive lambda held in std::function, so it can call itself. `low` tracks the earliest
  // index reachable while the node is still on the stack.
  std::function<void(int)> visit = [&](int v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    auto it = graph.find(v);
    if (it != graph.end()) {
      for (const Edge& e : it->second) {
        // An unvisited target is explored first and its low value taken. A target still on the
        // stack lies in the current component, so its index is taken instead.
        if (!index.count(e.to)) {
          visit(e.to);
          low[v] = std::min(low[v], low[e.to]);
        } else if (on_stack.count(e.to)) {
          low[v] = std::min(low[v], index[e.to]);
        }
      }
    }
    // A node whose low value is its own index roots a component. Everything above it on the stack
    // is popped as that component.
    if (low[v] == index[v]) {
      std::vector<int> comp;
      int w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack.erase(w);
        comp.push_back(w);
      } while (w != v);
      std::sort(comp.begin(), comp.end());
      out.push_back(std::move(comp));
    }
  };
  // Starts from every given node not yet reached, so disconnected parts of the graph are covered.
  for (int v : nodes)
    if (!index.count(v)) visit(v);
  return out;
}

// The shortest cycle through `start` inside `members`, as edges in order.
std::vector<std::pair<int, const Edge*>> shortest_cycle(
    int start, const std::set<int>& members, const std::map<int, std::vector<Edge>>& graph) {
  // For each node reached, the node it was first reached from and the edge used. The closing edge
  // is stored under `start` itself.
  std::map<int, std::pair<int, const Edge*>> came_from;  // node -> (previous node, edge)
  std::vector<int> frontier{start};
  bool found = false;
  while (!frontier.empty() && !found) {
    std::vector<int> next;
    for (int v : frontier) {
      auto it = graph.find(v);
      if (it == graph.end()) continue;
      for (const Edge& e : it->second) {
        if (!members.count(e.to)) continue;
        // The search stops at the first edge back to `start`, which is also how a self-loop is
        // found in the first round.
        if (e.to == start) {
          came_from[start] = {v, &e};
          found = true;
          break;
        }
        // Nodes already reached keep their first, and therefore shortest, predecessor.
        if (came_from.count(e.to)) continue;
        came_from[e.to] = {v, &e};
        next.push_back(e.to);
      }
      if (found) break;
    }
    frontier = std::move(next);
  }
  std::vector<std::pair<int, const Edge*>> cycle;  // (from, edge)
  if (!found) return cycle;
  // Follows predecessors back from `start` until it returns there. For edges 1->2, 2->3, 3->1 this
  // collects (3,3->1), (2,2->3), (1,1->2). Reversing gives the cycle in order from 1. The Edge
  // pointers point into `graph`, which must not change while they are used.
  int v = start;
  do {
    auto [prev, edge] = came_from[v];
    cycle.push_back({prev, edge});
    v = prev;
  } while (v != start);
  std::reverse(cycle.begin(), cycle.end());
  return cycle;
}

// Diagnoses one task. The constructor places every rank, and run() fills the wait-for graph,
// derives the findings and sets the verdict. It keeps a reference to the Input, which must outlive
// it.
class Diagnosis {
 public:
  // Keeps, for each rank, the record with the highest seq. Records of ranks absent from
  // input.ranks get no Activity and are never looked at again.
  explicit Diagnosis(const Input& input) : input_(input) {
    std::map<int, const WaitRecord*> newest;
    for (const WaitRecord& r : input.records) {
      auto& n = newest[r.rank];
      if (!n || r.seq > n->seq) n = &r;
    }
    // A rank that appears twice in input.ranks keeps the Activity of its last entry.
    for (const RankSample& s : input.ranks) {
      auto it = newest.find(s.rank);
      acts_[s.rank] = activity_of(s, it == newest.end() ? nullptr : it->second);
      world_.push_back(s.rank);
    }
    world_ = sorted_unique(std::move(world_));
  }

  // Runs the stages in the order they depend on each other: edges from point-to-point waits and
  // from collectives, then cycles over those edges, then the remaining findings, then the verdict
  // from what the stages recorded.
  Report run() {
    Report report;
    // `ranks_read` counts ranks that were read and placed, plus unplaced ranks, which were read
    // although their place is unknown. Unread and exited ranks are left out.
    report.ranks = static_cast<int>(world_.size());
    for (const auto& [rank, a] : acts_)
      if (a.doing == Doing::in_call || a.doing == Doing::outside || a.unplaced)
        report.ranks_read++;
    point_to_point_edges();
    collectives();
    cycles();
    point_to_point_findings();
    the_rest();
    // Findings are ordered by kind, in declaration order. The stable sort keeps the order in which
    // each stage added findings of the same kind.
    std::stable_sort(findings_.begin(), findings_.end(), [](const Finding& a, const Finding& b) {
      return static_cast<int>(a.kind) < static_cast<int>(b.kind);
    });
    report.findings = std::move(findings_);
    verdict(&report);
    return report;
  }

 private:
  const Activity* act(int rank) const {
    auto it = acts_.find(rank);
    return it == acts_.end() ? nullptr : &it->second;
  }

  // True only when the record names a communicator and that communicator is the world one; an
  // unrecorded communicator does not count.
  bool on_world(const Activity& a) const {
    return a.record && a.record->comm && *a.record->comm == WORLD_COMM;
  }

  // Ranks are stored ordered and without repeats, as every finding's rank list is.
  void add(FindingKind kind, std::string text, std::vector<int> ranks) {
    findings_.push_back(Finding{kind, std::move(text), sorted_unique(std::move(ranks))});
  }

  // Adds an edge from each rank in a recorded send or receive on the world communicator to its
  // named peer. The edge is added when the peer was read and its current call cannot complete this
  // one. Example: ranks 0 and 1 each in MPI_Recv from the other, tag 8. Neither is sending, so
  // both edges appear and cycles() reports them.
  void point_to_point_edges() {
    for (const auto& [r, a] : acts_) {
      // Other communicators are left out because the rank numbers in their records cannot be
      // mapped to job ranks.
      if (a.doing != Doing::in_call || !a.record || !on_world(a)) continue;
      if (a.kind() != Kind::send && a.kind() != Kind::recv) continue;
      const auto peer = a.record->peer;
      // A wildcard source names no particular rank to wait for.
      if (!peer || *peer < 0) continue;
      const Activity* b = act(*peer);
      // An unread peer gives no edge, since its state is not known.
      if (!b || b->doing == Doing::not_read) continue;
      // Unknown and matches both leave the wait unexplained. Only a call shown to differ is
      // treated as a wait, and that includes a peer that has exited or is outside MPI.
      if (match(r, a, *b) != Match::differs) continue;
      graph_[r].push_back(Edge{*peer, a.call + ", " + tag_text(a.record->tag)});
    }
  }

  // Groups ranks in collective calls first by recorded communicator and then by call name. Only
  // the world communicator can yield graph edges, because only its membership, every rank of the
  // task, is known.
  void collectives() {
    // Ranks in a collective, by communicator (absent: not recorded) and call.
    std::map<std::optional<int>, std::map<std::string, std::vector<int>>> by_comm;
    // A collective without a record lands under the empty communicator key.
    for (const auto& [r, a] : acts_)
      if (a.doing == Doing::in_call && collective(a.kind())) by_comm[a.comm()][a.call].push_back(r);

    for (const auto& [comm, calls] : by_comm) {
      // No record names the communicator, so these ranks get a finding but no edges.
      if (!comm) {
        for (const auto& [call, ranks] : calls)
          add(FindingKind::collective,
              capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "is", "are") + " in " + call +
                  "; no deadlock record names its communicator yet (one is made once the call "
                  "has waited for the deadlock interval)",
              ranks);
        continue;
      }
      // Membership of other communicators is unknown, so absent members cannot be named and no
      // edges are drawn.
      if (*comm != WORLD_COMM) {
        for (const auto& [call, ranks] : calls)
          add(FindingKind::collective,
              capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "is", "are") + " in " + call +
                  " on " + comm_text(*comm) +
                  ", which is not the world communicator: its members are not recorded, so "
                  "who has not entered it is not known",
              ranks);
        continue;
      }
      // Only the world communicator's calls reach the membership analysis.
      world_collective(calls);
    }
  }

  // Splits the world ranks into those inside one of these collectives and the rest. The rest are
  // ranks that could not be read, ranks in a collective whose communicator is unrecorded (they may
  // be in this one), and all others. The first two are named as uncertain and never waited for.
  void world_collective(const std::map<std::string, std::vector<int>>& calls) {
    std::vector<int> inside, unrecorded, unread, outside;
    for (const auto& [call, ranks] : calls) inside.insert(inside.end(), ranks.begin(), ranks.end());
    // Every rank not inside falls into exactly one of the three lists.
    for (int r : world_) {
      if (std::find(inside.begin(), inside.end(), r) != inside.end()) continue;
      const Activity& a = acts_.at(r);
      // Unplaced ranks also have `doing` not_read, so they count as unread here.
      if (a.doing == Doing::not_read) unread.push_back(r);
      else if (a.doing == Doing::in_call && collective(a.kind()) && !a.record)
        unrecorded.push_back(r);
      else outside.push_back(r);
    }
    std::string known_unknown;
    if (!unrecorded.empty())
      known_unknown += "; " + ranks_phrase(unrecorded) + " " + verb(unrecorded, "is", "are") +
                       " in a collective whose communicator is not recorded yet";
    if (!unread.empty())
      known_unknown += "; " + ranks_phrase(unread) + " could not be read";

    // Several different collectives on the world communicator cannot all complete. Each member
    // then waits for every known member outside its own call. Ranks 0 and 1 in MPI_Barrier with
    // rank 2 in MPI_Allreduce give edges 0->2, 1->2, 2->0 and 2->1, which form a cycle.
    if (calls.size() > 1) {
      std::string text = "Different collectives on " + comm_text(WORLD_COMM) + ":";
      bool first = true;
      for (const auto& [call, ranks] : calls) {
        text += std::string(first ? " " : ", ") + ranks_phrase(ranks) + " in " + call;
        first = false;
      }
      if (!outside.empty())
        text += "; " + ranks_phrase(outside) + " " + verb(outside, "is", "are") + " in none of them";
      add(FindingKind::collective, text + known_unknown, inside);
      // Each waits for every member not in its own collective.
      for (const auto& [call, ranks] : calls)
        for (int r : ranks)
          for (int m : world_)
            if (std::find(ranks.begin(), ranks.end(), m) == ranks.end() &&
                std::find(unrecorded.begin(), unrecorded.end(), m) == unrecorded.end() &&
                std::find(unread.begin(), unread.end(), m) == unread.end())
              graph_[r].push_back(Edge{m, call + " on " + comm_text(WORLD_COMM)});
      return;
    }

    // Exactly one collective on the world communicator from here on.
    const std::string& call = calls.begin()->first;
    const std::vector<int>& ranks = calls.begin()->second;
    const Kind kind = kind_of(call);
    std::string text = capitalized(ranks_phrase(ranks)) + " in " + call + " on " +
                       comm_text(WORLD_COMM);
    // All members are inside, so no edge can explain the wait. The finding says so and no edges
    // are added.
    if (outside.empty() && unrecorded.empty() && unread.empty()) {
      text += ": every member has entered it, yet it has not completed; the data do not show why";
    } else if (!outside.empty()) {
      text += "; " + ranks_phrase(outside) + " " +
              (kind == Kind::sync_collective ? verb(outside, "has never entered it",
                                                    "never entered it")
                                             : verb(outside, "is not in it", "are not in it"));
    }
    add(FindingKind::collective, text + known_unknown, ranks);

    const std::string why = call + " on " + comm_text(WORLD_COMM);
    // Who waits depends on the kind. A synchronising call waits for every absent member. A call
    // fed from the root waits only for an absent root. For a call gathering to the root, only the
    // root waits, and it waits for all absent members. A prefix call waits only for absent lower
    // ranks. MPI_Reduce with root 0, ranks 0 and 1 inside and rank 2 outside gives only 0->2.
    for (int r : ranks) {
      const Activity& a = acts_.at(r);
      // The root as the record names it; no rank is below 0.
      const int root = a.record && a.record->peer ? *a.record->peer : -1;
      // Only absent members can be waited for; unread and unrecorded ranks are excluded.
      for (int m : outside) {
        bool waits = false;
        switch (kind) {
          // With no recorded root, `root` is -1, which matches no rank, so rooted calls then add
          // no edges.
          case Kind::sync_collective: waits = true; break;
          case Kind::rooted_from_root: waits = root == m && r != m; break;
          case Kind::rooted_to_root: waits = root == r; break;
          case Kind::prefix_collective: waits = m < r; break;
          default: break;
        }
        if (waits) graph_[r].push_back(Edge{m, why});
      }
    }
  }

  // Every strongly connected component with at least two ranks, or one rank that waits for itself,
  // is a set of ranks that wait on one another. Each such set becomes one cycle finding.
  void cycles() {
    std::vector<int> nodes;
    for (const auto& [r, edges] : graph_) nodes.push_back(r);
    for (const auto& comp : components(graph_, nodes)) {
      // A single-rank component counts only with an edge to itself, such as a rank receiving from
      // itself while not sending.
      const bool self_loop =
          comp.size() == 1 && graph_.count(comp[0]) &&
          std::any_of(graph_.at(comp[0]).begin(), graph_.at(comp[0]).end(),
                      [&](const Edge& e) { return e.to == comp[0]; });
      if (comp.size() < 2 && !self_loop) continue;
      const std::set<int> members(comp.begin(), comp.end());
      // The cycle shown starts at the lowest rank of the component and is the shortest one through
      // it.
      const auto cycle = shortest_cycle(comp.front(), members, graph_);
      std::string text;
      std::vector<int> ranks;
      for (size_t i = 0; i < cycle.size(); ++i) {
        const auto& [from, edge] = cycle[i];
        text += (i == 0 ? "rank " : ", ") + std::to_string(from) + " waits for " +
                (edge->to == from ? std::string("itself") : std::to_string(edge->to)) + " (" +
                edge->why + ")";
        ranks.push_back(from);
      }
      // When the component is larger than the cycle shown, all of its ranks are named as well.
      if (comp.size() > cycle.size())
        text += "; in all " + ranks_phrase(comp) + " wait for one another";
      text += ": none of them can go on";
      // Members are also recorded in in_cycle_.
      in_cycle_.insert(comp.begin(), comp.end());
      add(FindingKind::cycle, capitalized(text), comp);
      // The first cycle's text, still in lower case, becomes the deadlock summary in verdict().
      if (first_cycle_.empty()) first_cycle_ = text;
    }
  }

  // Words each recorded point-to-point or exchange wait and groups ranks whose wording is
  // identical apart from the subject. Ranks 4 and 5 both waiting for rank 0 with tag 3 in
  // MPI_Recv, while rank 0 has exited, become one finding about ranks 4-5.
  void point_to_point_findings() {
    // Ranks with the same call, peer, tag and what the peer does read as one.
    std::map<std::pair<std::string, std::string>, std::vector<int>> grouped;
    // acts_ is ordered by rank, so each group's ranks are collected in ascending order.
    for (const auto& [r, a] : acts_) {
      if (a.doing != Doing::in_call || !a.record) continue;
      const Kind k = a.kind();
      const WaitRecord& rec = *a.record;
      // An exchange records only its send side, so what would complete it cannot be judged.
      if (k == Kind::exchange) {
        grouped[{"unknown", "is in " + call_text(a) +
                                "; the source it receives from is not recorded"}]
            .push_back(r);
        continue;
      }
      if (k != Kind::send && k != Kind::recv) continue;
      // Without a peer, neither a wait-for relation nor a match can be stated.
      if (!rec.peer) {
        grouped[{"unknown", "is in " + a.call + "; its peer is not recorded"}].push_back(r);
        continue;
      }
      const int peer = *rec.peer;
      const std::string tag = tag_text(rec.tag);
      // On another communicator the peer number is local to it and cannot be looked up among job
      // ranks.
      if (rec.comm && *rec.comm != WORLD_COMM) {
        grouped[{"p2p", std::string(k == Kind::send ? "sends to" : "waits for") + " rank " +
                            std::to_string(peer) + " of " + comm_text(*rec.comm) + " with " +
                            tag + " (" + a.call +
                            "); that communicator's members are not recorded, so which rank "
                            "this is in the job is not known"}]
            .push_back(r);
        continue;
      }
      // A wildcard receive lists every rank whose recorded send or exchange targets this rank, so
      // the reader can see possible senders.
      if (peer < 0) {
        std::vector<int> senders;
        for (const auto& [s, b] : acts_)
          if (s != r && b.doing == Doing::in_call && b.record && b.record->peer &&
              *b.record->peer == r && (b.kind() == Kind::send || b.kind() == Kind::exchange))
            senders.push_back(s);
        grouped[{"p2p", "waits for any rank with " + tag + " (" + a.call + "); " +
                            (senders.empty()
                                 ? std::string("none of the ranks read is in a send to it")
                                 : ranks_phrase(senders) + " " + verb(senders, "is", "are") +
                                       " in a send to it")}]
            .push_back(r);
        continue;
      }
      // May be null when the peer number is not a sampled rank; doing_text words that case.
      const Activity* b = act(peer);
      std::string text = (k == Kind::send ? "waits for rank " + std::to_string(peer) +
                                                " to receive " + tag
                                          : "waits for rank " + std::to_string(peer) + " with " +
                                                tag) +
                         " (" + a.call + "); " + doing_text(peer, b);
      // A match check needs the peer to have been read.
      if (b && b->doing != Doing::not_read) {
        const Match m = match(r, a, *b);
        // A matching pair should have completed, so the text points out that the data cannot
        // explain it.
        if (m == Match::matches) {
          text += ", which matches it; the data do not show why neither has completed";
        } else if (m == Match::differs && b->doing == Doing::in_call && b->record &&
                   b->record->peer && *b->record->peer == r &&
                   ((k == Kind::recv && (b->kind() == Kind::send || b->kind() == Kind::exchange)) ||
                    (k == Kind::send && b->kind() == Kind::recv))) {
          text += ": the tags differ";
        }
      }
      grouped[{"p2p", text}].push_back(r);
    }
    // Groups come out of the map in key order and are then ordered by their lowest rank. Ties keep
    // the key order because the sort is stable.
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<int>>> in_order(
        grouped.begin(), grouped.end());
    std::stable_sort(in_order.begin(), in_order.end(),
                     [](const auto& a, const auto& b) { return a.second.front() < b.second.front(); });
    for (auto& [key, ranks] : in_order) {
      const bool p2p = key.first == "p2p";
      const std::string subject = capitalized(ranks_phrase(ranks));
      std::string text = key.second;
      // Conjugate the first verb for several subjects.
      if (ranks.size() > 1) {
        // A text that starts with a singular verb from kVerbs gets the plural form for several
        // subjects, so "is in MPI_Sendrecv ..." becomes "Ranks 2-3 are in MPI_Sendrecv ...".
        for (const char* const* pair : {kVerbs[0], kVerbs[1], kVerbs[2]})
          if (text.rfind(pair[0], 0) == 0) {
            text = pair[1] + text.substr(std::string(pair[0]).size());
            break;
          }
      }
      add(p2p ? FindingKind::point_to_point : FindingKind::unknown_wait, subject + " " + text,
          ranks);
    }
  }
  // Singular and plural forms of the first word of point-to-point texts. The trailing space keeps
  // "is " from matching a longer word.
  static constexpr const char* kVerbs[3][2] = {
      {"waits ", "wait "}, {"sends ", "send "}, {"is ", "are "}};

  // Words every remaining fact. Each is grouped by its own key, so ranks with the same call,
  // place, note or exit status share one finding per key.
  void the_rest() {
    std::map<std::string, std::vector<int>> unknown, stale, outside, stopped, exited, unread,
        unplaced;
    // A rank can add to several groups, such as a stale record and outside MPI, or a note on top
    // of any placement.
    for (const auto& [r, a] : acts_) {
      const RankSample& s = *a.sample;
      // Stale records are grouped by the call they name, whatever the rank is doing now.
      if (a.stale) stale[a.stale_call].push_back(r);
      switch (a.doing) {
        case Doing::not_read:
          (a.unplaced ? unplaced[a.where] : unread[s.note]).push_back(r);
          break;
        case Doing::exited:
          exited[s.exit_status ? "status " + std::to_string(*s.exit_status) : s.note].push_back(r);
          break;
        case Doing::outside: outside[a.where].push_back(r); break;
        case Doing::in_call:
          // Point-to-point calls without a record go here. Collectives without a record are
          // already reported by collectives(). Recorded completions and other calls cannot be
          // attributed to a peer, and the '\x1f' suffix keeps them apart from unrecorded ones of
          // the same call.
          if (!a.record && !collective(a.kind())) unknown[a.call].push_back(r);
          else if (a.record && (a.kind() == Kind::completion || a.kind() == Kind::other))
            unknown[a.call + "\x1f"].push_back(r);
          break;
      }
      // A non-empty note on a rank that is read or unplaced, and has not exited, is reported as
      // the reason it was already stopped.
      if (a.doing != Doing::exited && (a.doing != Doing::not_read || a.unplaced) &&
          !s.note.empty())
        stopped[s.note].push_back(r);
    }
    // std::map orders these keys, so each call's finding appears once, in name order.
    for (const auto& [call, ranks] : unknown) {
      // The '\x1f' suffix marks a call that has a record, meaning it has waited past the deadlock
      // interval.
      const bool recorded = call.back() == '\x1f';
      const std::string name = recorded ? call.substr(0, call.size() - 1) : call;
      const Kind k = kind_of(name);
      std::string text = capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "is", "are") +
                         " in " + name;
      // Completion calls never have their requests recorded. Recorded calls are said to have
      // waited past the interval. Unrecorded send or receive calls are told a record may still
      // come.
      if (k == Kind::completion)
        text += recorded ? " for longer than the deadlock interval; the requests it waits for are "
                           "not recorded"
                         : "; the requests it waits for are not recorded";
      else if (recorded || k == Kind::other)
        text += recorded ? " for longer than the deadlock interval" : "";
      else
        text += "; no deadlock record names its peer and tag yet (one is made once the call "
                "has waited for the deadlock interval)";
      add(FindingKind::unknown_wait, text, ranks);
    }
    // Each distinct note makes its own finding.
    for (const auto& [note, ranks] : stopped)
      add(FindingKind::stopped,
          capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "was", "were") +
              " already stopped before the report: " + note,
          ranks);
    for (const auto& [note, ranks] : unread)
      add(FindingKind::not_read,
          capitalized(ranks_phrase(ranks)) + " could not be read: " + note, ranks);
    for (const auto& [where, ranks] : unplaced)
      add(FindingKind::not_read,
          capitalized(ranks_phrase(ranks)) + ": place not known (" + where + ")",
          ranks);
    for (const auto& [where, ranks] : outside)
      add(FindingKind::outside_mpi,
          capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "is", "are") +
              " not in an MPI call (in " + where + ")",
          ranks);
    for (const auto& [how, ranks] : exited)
      add(FindingKind::exited,
          capitalized(ranks_phrase(ranks)) + " " + verb(ranks, "has", "have") + " exited" +
              (how.empty() ? "" : " (" + how + ")"),
          ranks);
    for (const auto& [call, ranks] : stale)
      add(FindingKind::stale_record,
          "The newest deadlock record of " + ranks_phrase(ranks) + " names " + call + ", which " +
              verb(ranks, "it has", "they have") + " left since; it is not used",
          ranks);
  }

  // Picks the first verdict that applies. A cycle means deadlock. A recorded wait means waiting.
  // Any rank in a call means unknown. Nothing read and nothing exited means unknown. Some rank
  // that could not be read means unknown. Otherwise there is no hang.
  void verdict(Report* report) const {
    std::vector<int> recorded, in_call, exited, unread;
    // Unplaced ranks have `doing` not_read, so they land in `unread`.
    for (const auto& [r, a] : acts_) {
      if (a.doing == Doing::in_call) in_call.push_back(r);
      if (a.doing == Doing::in_call && a.record) recorded.push_back(r);
      if (a.doing == Doing::exited) exited.push_back(r);
      if (a.doing == Doing::not_read) unread.push_back(r);
    }
    // Appended to the summaries that do not depend on seeing every rank, so that the reader knows
    // which ranks are missing.
    const std::string unread_note =
        unread.empty() ? "" : "; the place of " + ranks_phrase(unread) + " is not known";
    // Depends on cycles() having run; run() calls verdict last.
    if (!first_cycle_.empty()) {
      report->verdict = Verdict::deadlock;
      report->summary = "Deadlock: " + first_cycle_ + ".";
    } else if (!recorded.empty()) {
      report->verdict = Verdict::waiting;
      report->summary = capitalized(ranks_phrase(recorded)) + " " +
                        verb(recorded, "has", "have") +
                        " waited in MPI calls for longer than the deadlock interval, but no cycle "
                        "of waits is known; the findings say what each waits for" +
                        unread_note + ".";
    } else if (!in_call.empty()) {
      report->verdict = Verdict::unknown;
      report->summary = capitalized(ranks_phrase(in_call)) + " " + verb(in_call, "is", "are") +
                        " in MPI calls, but no deadlock record shows any of them waiting for "
                        "longer than the deadlock interval: whether the job hangs is not known "
                        "yet" + unread_note + ".";
    } else if (report->ranks_read == 0 && exited.empty()) {
      report->verdict = Verdict::unknown;
      report->summary = world_.empty() ? "The task has no ranks to read."
                                       : "No rank could be read: where the ranks are is not known.";
    } else if (!unread.empty()) {
      // A rank that cannot be seen may be the one in an MPI call.
      report->verdict = Verdict::unknown;
      // `ranks_read` includes unplaced ranks, and no rank is in a call here, so the outside-MPI
      // count is ranks_read minus the unplaced ones. With 4 ranks, 2 outside, 1 exited and 1
      // unread, this reads "(2 outside MPI, 1 exited); the place of rank 3 is not known".
      report->summary = "No rank that could be placed is in an MPI call (" +
                        std::to_string(report->ranks_read - static_cast<int>(unplaced_count())) +
                        " outside MPI" +
                        (exited.empty() ? "" : ", " + std::to_string(exited.size()) + " exited") +
                        ")" + unread_note + ": whether the job hangs is not known.";
    } else {
      report->verdict = Verdict::no_hang;
      // Reached only with no unread ranks, so no rank is unplaced and ranks_read counts just the
      // ranks outside MPI.
      if (exited.size() == world_.size())
        report->summary = "No hang: every rank has exited.";
      else
        report->summary = "No hang: no rank is in an MPI call (" +
                          std::to_string(report->ranks_read) + " outside MPI" +
                          (exited.empty() ? "" : ", " + std::to_string(exited.size()) + " exited") +
                          ")" + unread_note + ".";
    }
  }

  // Ranks read but not placed; these are counted in ranks_read and also treated as unread.
  size_t unplaced_count() const {
    return std::count_if(acts_.begin(), acts_.end(), [](const auto& p) { return p.second.unplaced; });
  }

  // Borrowed; Activity pointers into it stay valid only as long as it does.
  const Input& input_;
  // One Activity per sampled rank, ordered by rank, which gives every scan over it an ascending
  // rank order.
  std::map<int, Activity> acts_;
  std::vector<int> world_;
  // For each rank, the ranks it waits for and why. Filled by point_to_point_edges and collectives,
  // and read by cycles.
  std::map<int, std::vector<Edge>> graph_;
  std::set<int> in_cycle_;
  // Empty until cycles() finds a cycle; verdict() reads it to choose deadlock.
  std::string first_cycle_;
  // Moved into the report by run(), after sorting by kind.
  std::vector<Finding> findings_;
};

// Prints the children of `n` depth first. The node passed in, such as the root, is not printed
// itself. Each level indents two more spaces after a base of two, as in "  [0-3] main x.c:10"
// followed by "    [0-1] solve y.c:5".
void tree_text(const Node& n, int depth, std::ostringstream& out) {
  for (const Node& c : n.children) {
    std::string set = rank_set_text(c.ranks);
    // The bracketed rank set uses rank_set_text, so long sets read as ranges with exceptions.
    out << std::string(2 + 2 * depth, ' ') << "[" << set << "] " << c.step.label();
    if (c.threads > static_cast<int>(c.ranks.size())) out << "  (" << c.threads << " threads)";
    out << "\n";
    tree_text(c, depth + 1, out);
  }
}

}  // namespace

// The diagnosis runs first, then main threads and all other threads are merged separately, into
// their own trees and groups.
Report make_report(const Input& input) {
  Report report = Diagnosis(input).run();
  merge(input, true, &report.main_tree, &report.main_groups);
  merge(input, false, &report.other_tree, &report.other_groups);
  return report;
}

// Renders the report in a fixed order: summary, findings, groups of main threads, the merged
// main-thread tree, then groups of other threads.
std::string to_text(const Report& r) {
  std::ostringstream out;
  out << r.summary << "\n";
  if (!r.findings.empty()) {
    out << "\nFindings:\n";
    for (const Finding& f : r.findings) out << "  - " << f.text << "\n";
  }
  // Always printed, with "none" when no main thread was merged, so that the read count is shown.
  out << "\nMain threads (" << r.ranks_read << " of " << r.ranks << " ranks read):\n";
  if (r.main_groups.empty()) out << "  none\n";
  for (const Group& g : r.main_groups) out << "  " << g.text() << "\n";
  // The tree section is printed only when some main thread was merged.
  if (!r.main_tree.children.empty()) {
    out << "\nMerged stacks of the main threads:\n";
    tree_text(r.main_tree, 0, out);
  }
  if (!r.other_groups.empty()) {
    out << "\nOther threads:\n";
    for (const Group& g : r.other_groups) out << "  " << g.text() << "\n";
  }
  return out.str();
}

}  // namespace corvel::report

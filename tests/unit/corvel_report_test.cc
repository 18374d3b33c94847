// The hang report's merge and diagnosis, on tables of stacks and deadlock
// records written as a debugger and the interception library give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <sstream>

#include "report.h"

namespace corvel::report {
namespace {

// A frame written "function file.c:12", "function@module" or "function".
Frame frame(const std::string& text) {
  Frame f;
  std::string name = text;
  if (size_t at = text.find('@'); at != std::string::npos) {
    name = text.substr(0, at);
    f.module = text.substr(at + 1);
  } else if (size_t sp = text.find(' '); sp != std::string::npos) {
    name = text.substr(0, sp);
    const std::string loc = text.substr(sp + 1);
    // The last colon splits the location, so the text after it must be a number; otherwise
    // std::stoi throws.
    const size_t colon = loc.rfind(':');
    f.file = "/home/me/src/" + loc.substr(0, colon);
    f.line = std::stoi(loc.substr(colon + 1));
    f.module = "app";
  }
  f.function = name;
  return f;
}

// A thread's stack from the outermost frame inwards, below the C runtime's
// frames, as LLDB lists it (innermost first).
ThreadStack stack(const std::vector<std::string>& outer_to_inner, bool main = true) {
  ThreadStack t;
  t.main = main;
  // The argument lists the outermost frame first, but frames are stored innermost first, so the
  // list is walked backwards.
  for (auto it = outer_to_inner.rbegin(); it != outer_to_inner.rend(); ++it)
    t.frames.push_back(frame(*it));
  // The runtime frames are appended after the user frames, so they end up outermost. For a thread
  // other than main, clone3 is the very last frame, and Fold's test drops it as the first step.
  if (main) {
    t.frames.push_back(frame("__libc_start_call_main@libc.so.6"));
    t.frames.push_back(frame("__libc_start_main@libc.so.6"));
    t.frames.push_back(frame("_start@app"));
  } else {
    t.frames.push_back(frame("start_thread@libc.so.6"));
    t.frames.push_back(frame("clone3@libc.so.6"));
  }
  return t;
}

// The frames of a blocking MPI call as they look under the interception
// library: its wrapper, then Open MPI down to its progress loop.
std::vector<std::string> in_mpi(std::vector<std::string> user, const std::string& call) {
  // The list runs outermost first, so the frames below the user's call are appended. First comes
  // the interception wrapper named as the call, then the P-prefixed entry in the MPI library, then
  // its wait and progress loop, and finally poll. For "MPI_Recv" that gives MPI_Recv, then
  // PMPI_Recv, down to poll.
  user.push_back(call + "@libqarvo.so");
  user.push_back("P" + call + "@libmpi.so.40");
  user.push_back("ompi_request_default_wait@libmpi.so.40");
  user.push_back("opal_progress@libopen-pal.so.40");
  user.push_back("poll@libc.so.6");
  return user;
}

// A sampled rank whose main thread is at `main_stack`, with the
// interception library's two threads beside it.
RankSample sampled(int rank, const std::vector<std::string>& main_stack) {
  // Only the first thread is marked main. The two helper threads are identical in every rank, so
  // they merge into one group per helper across all ranks.
  RankSample s;
  s.rank = rank;
  s.status = RankStatus::sampled;
  s.threads.push_back(stack(main_stack));
  s.threads.push_back(stack({"flusher_main@libqarvo.so", "pthread_cond_timedwait@libc.so.6"},
                            false));
  s.threads.push_back(stack({"watchdog_main@libqarvo.so", "pthread_cond_timedwait@libc.so.6"},
                            false));
  return s;
}

// A rank read while its main thread was in code without symbols, whose
// stack the debugger could not follow back to main.
RankSample lost(int rank) {
  RankSample s;
  s.rank = rank;
  s.status = RankStatus::sampled;
  ThreadStack t;
  t.main = true;
  t.frames = {frame("@libmca_pml.so"), frame("@")};
  s.threads.push_back(t);
  return s;
}

// A sampled rank with no threads at all; the diagnosis expects "the debugger listed no threads"
// for it.
RankSample bare(int rank) {
  RankSample s;
  s.rank = rank;
  s.status = RankStatus::sampled;
  return s;
}

// An exited rank carries no threads, only the exit status quoted in the exited findings.
RankSample exited(int rank, int status) {
  RankSample s;
  s.rank = rank;
  s.status = RankStatus::exited;
  s.exit_status = status;
  return s;
}

// The status is left at RankSample's default and only the note is set. The note's text reappears
// after "could not be read" in the findings.
RankSample unread(int rank, const std::string& why) {
  RankSample s;
  s.rank = rank;
  s.note = why;
  return s;
}

// The comm defaults to 0, the world communicator in the summaries. A seq of 0 is replaced by 100 +
// rank, so default records get distinct sequence numbers per rank. An explicit seq such as 50 or
// 10 orders one rank's records, as in the stale-record case.
WaitRecord rec(int rank, const std::string& call, std::optional<int> peer,
               std::optional<int> tag, std::optional<int> comm = 0, int64_t seq = 0) {
  return WaitRecord{rank, call, peer, tag, comm, 12, seq ? seq : 100 + rank};
}

// The stacks of samples/hang_ring.c with four ranks: the token's last
// receive waits under the wrong tag.
std::vector<RankSample> hang_ring() {
  return {sampled(0, in_mpi({"main hang_ring.c:31", "pass_token hang_ring.c:17"}, "MPI_Recv")),
          sampled(1, in_mpi({"main hang_ring.c:32"}, "MPI_Barrier")),
          sampled(2, in_mpi({"main hang_ring.c:32"}, "MPI_Barrier")),
          sampled(3, in_mpi({"main hang_ring.c:31", "pass_token hang_ring.c:21"}, "MPI_Recv"))};
}

std::vector<WaitRecord> hang_ring_records() {
  // Rank 0 receives from 3 with tag 7, and rank 3 from 2 with tag 8. Ranks 1 and 2 sit in the
  // barrier with no peer or tag. This gives the cycle 0→3→2→0 that the deadlock summary expects.
  return {rec(0, "MPI_Recv", 3, 7), rec(1, "MPI_Barrier", std::nullopt, std::nullopt),
          rec(2, "MPI_Barrier", std::nullopt, std::nullopt), rec(3, "MPI_Recv", 2, 8)};
}

std::string texts(const Report& r) {
  // The verdict and summary go on the first line, then one "kind: text" line per finding. This is
  // used as the failure message, so a mismatch shows the whole report.
  std::string s = std::string(verdict_name(r.verdict)) + " | " + r.summary + "\n";
  for (const auto& f : r.findings) s += std::string(kind_name(f.kind)) + ": " + f.text + "\n";
  return s;
}

// A finding matches only if both its kind and its full text are equal; the report may hold other
// findings too.
bool has(const Report& r, FindingKind kind, const std::string& text) {
  return std::any_of(r.findings.begin(), r.findings.end(),
                     [&](const Finding& f) { return f.kind == kind && f.text == text; });
}

TEST(RankSetText, WritesRunsAndExceptions) {
  // This gives ranks 0 to 511 without 37, that is 511 ranks, which are expected to be written as a
  // single run with one exception.
  std::vector<int> all_but_37(512);
  std::iota(all_but_37.begin(), all_but_37.end(), 0);
  all_but_37.erase(all_but_37.begin() + 37);
  // The cases show the input is sorted and de-duplicated ({2,1,1} gives "1-2"). An empty set gives
  // "". Sets with few holes inside one span take the "except" form, and sets with many holes list
  // each run.
  static const struct {
    std::vector<int> ranks;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{0, 3}, "0,3"},
      {{2, 1, 1}, "1-2"},
      {{0, 1, 2, 5, 6, 7, 10}, "0-2,5-7,10"},
      {{0, 1, 2, 4, 5, 6, 7}, "0-2,4-7"},  // short: runs read better
      {all_but_37, "0-511 except 37"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 18}, "0-18 except 12-13,17"},
      {{0, 2, 4, 6, 8, 10, 12, 14, 16}, "0,2,4,6,8,10,12,14,16"},  // too many holes
  };
  // Each case's expected text is streamed after the check, so a failure shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(rank_set_text(c.ranks), c.text) << c.text;
}

// The cases show what is expected of a name. Both the MPI_ and PMPI_ prefixes map to the MPI_
// name. Lowercase names with one or two trailing underscores map to the capitalized C name. A
// lowercase letter right after "MPI_", a bare "MPI_", and library-internal names all give "".
TEST(MpiCallName, NamesTheCallAFrameEnters) {
  static const struct {
    const char* function;
    const char* call;
  } cases[] = {
      {"MPI_Recv", "MPI_Recv"},           {"PMPI_Recv", "MPI_Recv"},
      {"MPI_Allreduce", "MPI_Allreduce"}, {"mpi_barrier_", "MPI_Barrier"},
      {"pmpi_recv__", "MPI_Recv"},        {"MPI_recv", ""},
      {"mpi_helper", ""},                 {"ompi_mpi_init", ""},
      {"main", ""},                       {"", ""},
      {"MPI_", ""},                       {"mca_pml_ob1_recv", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mpi_call_name(c.function), c.call) << c.function;
}

TEST(Fold, StartsAtMainAndEndsAtTheMpiCall) {
  static const struct {
    std::vector<std::string> frames;  // outermost first
    bool main;
    const char* labels;
  } cases[] = {
      {in_mpi({"main hang_ring.c:31", "pass_token hang_ring.c:17"}, "MPI_Recv"), true,
       "main hang_ring.c:31 > pass_token hang_ring.c:17 > MPI_Recv"},
      // Without the interception library the MPI library's own entry counts.
      {{"main a.c:5", "PMPI_Barrier@libmpi.so.40", "opal_progress@libopen-pal.so.40"}, true,
       "main a.c:5 > MPI_Barrier"},
      {{"main a.c:5", "compute a.c:9", "nanosleep@libc.so.6"}, true,
       "main a.c:5 > compute a.c:9 > nanosleep"},
      {{"main a.c:5", "@libfoo.so"}, true, "main a.c:5 > ?? (libfoo.so)"},
      // A thread without main keeps its whole stack.
      {{"progress_engine@libopen-pal.so.40", "epoll_wait@libc.so.6"}, false,
       "start_thread > progress_engine > epoll_wait"},
  };
  // Each case folds a stack built by stack(), so the runtime frames are added here, not in the
  // case data.
  for (const auto& c : cases) {
    // The C runtime's thread start sits outside every thread but main.
    std::string got;
    // The steps are expected to start at main for a main thread, leaving out the C runtime's
    // frames. They end at the first MPI call, so the interception wrapper and everything below it
    // collapse into one "MPI_Recv" step.
    std::vector<Step> steps = fold(stack(c.frames, c.main));
    // For a thread other than main, the first step is clone3, the outermost frame, so only the
    // steps from start_thread onward are compared.
    if (!c.main) steps.erase(steps.begin());  // clone3
    for (const auto& s : steps) got += (got.empty() ? "" : " > ") + s.label();
    EXPECT_EQ(got, c.labels);
  }
}

TEST(Merge, GroupsIdenticalStacksAndTreesThemWithRankSets) {
  // No wait records are given, so only the grouping and the tree are checked here, not the
  // diagnosis.
  Input in{hang_ring(), {}};
  const Report r = make_report(in);
  std::vector<std::string> groups;
  // A group's text is the rank set, with "rank" or "ranks" before it, followed by the folded
  // steps.
  for (const auto& g : r.main_groups) groups.push_back(g.text());
  EXPECT_EQ(groups, (std::vector<std::string>{
                        "rank 0: main hang_ring.c:31 > pass_token hang_ring.c:17 > MPI_Recv",
                        "ranks 1-2: main hang_ring.c:32 > MPI_Barrier",
                        "rank 3: main hang_ring.c:31 > pass_token hang_ring.c:21 > MPI_Recv"}));
  // Tree: the two call sites of main, then pass_token's two receives.
  ASSERT_EQ(r.main_tree.children.size(), 2u);
  EXPECT_EQ(r.main_tree.ranks, (std::vector<int>{0, 1, 2, 3}));
  const Node& token = r.main_tree.children[0];
  EXPECT_EQ(token.step.label(), "main hang_ring.c:31");
  EXPECT_EQ(rank_set_text(token.ranks), "0,3");
  ASSERT_EQ(token.children.size(), 2u);
  EXPECT_EQ(token.children[1].step.label(), "pass_token hang_ring.c:21");
  EXPECT_EQ(token.children[1].children.at(0).step.label(), "MPI_Recv");
  EXPECT_TRUE(token.children[1].children.at(0).step.mpi);
  EXPECT_EQ(rank_set_text(r.main_tree.children[1].ranks), "1-2");
  // The other threads group the same way, with their count.
  std::vector<std::string> others;
  // The other threads keep their clone3 and start_thread steps, since they have no main to start
  // at.
  for (const auto& g : r.other_groups) others.push_back(g.text());
  EXPECT_EQ(others, (std::vector<std::string>{
                        "ranks 0-3: clone3 > start_thread > flusher_main > pthread_cond_timedwait",
                        "ranks 0-3: clone3 > start_thread > watchdog_main > pthread_cond_timedwait"}));
  // The first child of the other-thread tree is clone3, shared by both helper threads of all four
  // ranks: 2 × 4 = 8 threads.
  EXPECT_EQ(r.other_tree.children.at(0).threads, 8);
  // Ranks without stacks are in neither.
  in.ranks.push_back(unread(4, "no answer within 5 s"));
  in.ranks.push_back(exited(5, 0));
  const Report r2 = make_report(in);
  EXPECT_EQ(rank_set_text(r2.main_tree.ranks), "0-3");
  EXPECT_EQ(r2.ranks, 6);
  EXPECT_EQ(r2.ranks_read, 4);
}

TEST(Merge, SeveralThreadsOfOneRankCount) {
  // Rank 0 gets two extra threads with the same stack. They form one group counted as "(2
  // threads)" instead of two groups.
  RankSample s = sampled(0, {"main a.c:1", "compute a.c:2"});
  s.threads.push_back(stack({"worker a.c:20", "compute a.c:2"}, false));
  s.threads.push_back(stack({"worker a.c:20", "compute a.c:2"}, false));
  // Both ranks have the same main stack, so there is exactly one main group.
  const Report r = make_report(Input{{s, sampled(1, {"main a.c:1", "compute a.c:2"})}, {}});
  bool found = false;
  for (const auto& g : r.other_groups)
    if (g.text() == "rank 0 (2 threads): clone3 > start_thread > worker a.c:20 > compute a.c:2")
      found = true;
  // On failure the whole text report is printed.
  EXPECT_TRUE(found) << to_text(r);
  EXPECT_EQ(r.main_groups.size(), 1u);
}

std::vector<RankSample> world(int n, const std::function<RankSample(int)>& each) {
  std::vector<RankSample> out;
  // The samples are built in rank order 0 to n-1, so each sample's rank matches its index.
  for (int i = 0; i < n; ++i) out.push_back(each(i));
  return out;
}

// The three helpers use different lines of main, so ranks in different calls never merge into one
// group.
RankSample barrier(int r) { return sampled(r, in_mpi({"main a.c:30"}, "MPI_Barrier")); }
RankSample recv(int r) { return sampled(r, in_mpi({"main a.c:20"}, "MPI_Recv")); }
RankSample send(int r) { return sampled(r, in_mpi({"main a.c:21"}, "MPI_Send")); }

TEST(Diagnosis, NamesWhoWaitsForWhom) {
  // All 512 ranks except 37 record a barrier; rank 37 records a receive from rank 0 with tag 1.
  // Rank 0 waits in the barrier for 37, and 37 waits for 0, which is the two-rank cycle the
  // summary expects.
  std::vector<WaitRecord> barrier_records;
  for (int r = 0; r < 512; ++r)
    if (r != 37) barrier_records.push_back(rec(r, "MPI_Barrier", std::nullopt, std::nullopt));
  barrier_records.push_back(rec(37, "MPI_Recv", 0, 1));

  static const std::vector<std::pair<FindingKind, std::string>> none;
  const struct {
    const char* name;
    std::vector<RankSample> ranks;
    std::vector<WaitRecord> records;
    Verdict verdict;
    // An empty summary skips the summary check for that case.
    std::string summary;  // "" = not checked
    std::vector<std::pair<FindingKind, std::string>> findings;
  } cases[] = {
      {"wrong tag in a ring (samples/hang_ring.c)", hang_ring(), hang_ring_records(),
       Verdict::deadlock,
       "Deadlock: rank 0 waits for 3 (MPI_Recv, tag 7), 3 waits for 2 (MPI_Recv, tag 8), 2 waits "
       "for 0 (MPI_Barrier on comm 0): none of them can go on.",
       {{FindingKind::collective, "Ranks 1-2 in MPI_Barrier on comm 0; ranks 0,3 never entered it"},
        {FindingKind::point_to_point,
         "Rank 3 waits for rank 2 with tag 8 (MPI_Recv); rank 2 is in MPI_Barrier on comm 0"},
        {FindingKind::point_to_point,
         "Rank 0 waits for rank 3 with tag 7 (MPI_Recv); rank 3 is in MPI_Recv from 2 with tag 8"}}},
      {"two receives waiting for each other", {recv(0), recv(1)},
       {rec(0, "MPI_Recv", 1, 5), rec(1, "MPI_Recv", 0, 5)}, Verdict::deadlock,
       "Deadlock: rank 0 waits for 1 (MPI_Recv, tag 5), 1 waits for 0 (MPI_Recv, tag 5): none of "
       "them can go on.",
       {}},
      {"two large sends to each other", {send(0), send(1)},
       {rec(0, "MPI_Send", 1, 3), rec(1, "MPI_Send", 0, 3)}, Verdict::deadlock, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for rank 1 to receive tag 3 (MPI_Send); rank 1 is in MPI_Send to 0 with tag "
         "3"}}},
      {"a send and a receive under different tags", {send(0), recv(1)},
       {rec(0, "MPI_Send", 1, 5), rec(1, "MPI_Recv", 0, 6)}, Verdict::deadlock, "",
       {{FindingKind::point_to_point,
         "Rank 1 waits for rank 0 with tag 6 (MPI_Recv); rank 0 is in MPI_Send to 1 with tag 5: "
         "the tags differ"}}},
      {"different collectives", {barrier(0), barrier(1),
        sampled(2, in_mpi({"main a.c:40"}, "MPI_Allreduce")),
        sampled(3, in_mpi({"main a.c:40"}, "MPI_Allreduce"))},
       {rec(0, "MPI_Barrier", {}, {}), rec(1, "MPI_Barrier", {}, {}),
        rec(2, "MPI_Allreduce", {}, {}), rec(3, "MPI_Allreduce", {}, {})},
       Verdict::deadlock,
       "Deadlock: rank 0 waits for 2 (MPI_Barrier on comm 0), 2 waits for 0 (MPI_Allreduce on "
       "comm 0); in all ranks 0-3 wait for one another: none of them can go on.",
       {{FindingKind::collective,
         "Different collectives on comm 0: ranks 2-3 in MPI_Allreduce, ranks 0-1 in MPI_Barrier"}}},
      {"one rank of 512 never reaches the barrier", world(512, [](int r) {
         // Only rank 37 sits in a receive at a.c:20; the other 511 ranks are at the barrier at
         // a.c:30.
         return r == 37 ? recv(r) : barrier(r);
       }),
       barrier_records, Verdict::deadlock,
       "Deadlock: rank 0 waits for 37 (MPI_Barrier on comm 0), 37 waits for 0 (MPI_Recv, tag 1): "
       "none of them can go on.",
       {{FindingKind::collective,
         "Ranks 0-511 except 37 in MPI_Barrier on comm 0; rank 37 has never entered it"}}},
      {"receivers waiting for a rank that computes",
       {sampled(0, {"main a.c:10", "compute a.c:50", "nanosleep@libc.so.6"}), recv(1), recv(2)},
       {rec(1, "MPI_Recv", 0, 5), rec(2, "MPI_Recv", 0, 5)}, Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Ranks 1-2 wait for rank 0 with tag 5 (MPI_Recv); rank 0 is not in an MPI call (in "
         "compute a.c:50)"},
        {FindingKind::outside_mpi, "Rank 0 is not in an MPI call (in compute a.c:50)"}}},
      {"a receive from any rank that nobody sends to", {recv(0), barrier(1)},
       {rec(0, "MPI_Recv", -1, -1)}, Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for any rank with any tag (MPI_Recv); none of the ranks read is in a send "
         "to it"},
        {FindingKind::collective,
         "Rank 1 is in MPI_Barrier; no deadlock record names its communicator yet (one is made "
         "once the call has waited for the deadlock interval)"}}},
      {"a peer that exited", {recv(0), exited(1, 0)}, {rec(0, "MPI_Recv", 1, 2)},
       Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for rank 1 with tag 2 (MPI_Recv); rank 1 has exited (status 0)"},
        {FindingKind::exited, "Rank 1 has exited (status 0)"}}},
      {"a peer that could not be read", {recv(0), unread(1, "no answer within 5 s")},
       {rec(0, "MPI_Recv", 1, 2)}, Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for rank 1 with tag 2 (MPI_Recv); rank 1 could not be read (no answer "
         "within 5 s)"},
        {FindingKind::not_read, "Rank 1 could not be read: no answer within 5 s"}}},
      {"a matching pair, both recorded", {send(0), recv(1)},
       {rec(0, "MPI_Send", 1, 5), rec(1, "MPI_Recv", 0, 5)}, Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 1 waits for rank 0 with tag 5 (MPI_Recv); rank 0 is in MPI_Send to 1 with tag 5, "
         "which matches it; the data do not show why neither has completed"}}},
      {"a communicator other than the world's", {recv(0), recv(1)},
       {rec(0, "MPI_Recv", 1, 4, 3), rec(1, "MPI_Recv", 0, 4, 3)}, Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for rank 1 of comm 3 with tag 4 (MPI_Recv); that communicator's members are "
         "not recorded, so which rank this is in the job is not known"}}},
      {"in MPI calls without records", {recv(0), recv(1)}, {}, Verdict::unknown,
       "Ranks 0-1 are in MPI calls, but no deadlock record shows any of them waiting for longer "
       "than the deadlock interval: whether the job hangs is not known yet.",
       {{FindingKind::unknown_wait,
         "Ranks 0-1 are in MPI_Recv; no deadlock record names its peer and tag yet (one is made "
         "once the call has waited for the deadlock interval)"}}},
      {"an old record of a call the rank has left", {barrier(0), barrier(1)},
       {rec(0, "MPI_Recv", 1, 1), rec(1, "MPI_Barrier", {}, {}, 0, 50),
        rec(1, "MPI_Recv", 0, 1, 0, 10)},
       Verdict::waiting, "",
       {{FindingKind::stale_record,
         "The newest deadlock record of rank 0 names MPI_Recv, which it has left since; it is not "
         "used"},
        {FindingKind::collective,
         "Rank 0 is in MPI_Barrier; no deadlock record names its communicator yet (one is made "
         "once the call has waited for the deadlock interval)"},
        {FindingKind::collective,
         "Rank 1 in MPI_Barrier on comm 0; rank 0 is in a collective whose communicator is not "
         "recorded yet"}}},
      {"ranks computing", {sampled(0, {"main a.c:1", "compute a.c:2"}),
                           sampled(1, {"main a.c:1", "compute a.c:2"}), exited(2, 0)},
       {}, Verdict::no_hang, "No hang: no rank is in an MPI call (2 outside MPI, 1 exited).",
       {{FindingKind::outside_mpi, "Ranks 0-1 are not in an MPI call (in compute a.c:2)"}}},
      {"a rank whose stack ends before main",
       {sampled(0, {"main a.c:1", "compute a.c:2"}), lost(1)}, {}, Verdict::unknown,
       "No rank that could be placed is in an MPI call (1 outside MPI); the place of rank 1 is "
       "not known: whether the job hangs is not known.",
       {{FindingKind::not_read,
         "Rank 1: place not known (the main thread's stack ends in ?? (libmca_pml.so) before "
         "reaching main: code without symbols, or a library the debugger has not loaded yet)"}}},
      {"a peer whose stack ends before main", {recv(0), lost(1)}, {rec(0, "MPI_Recv", 1, 2)},
       Verdict::waiting, "",
       {{FindingKind::point_to_point,
         "Rank 0 waits for rank 1 with tag 2 (MPI_Recv); rank 1's place is not known (the main "
         "thread's stack ends in ?? (libmca_pml.so) before reaching main: code without symbols, "
         "or a library the debugger has not loaded yet)"}}},
      {"a rank without threads", {sampled(0, {"main a.c:1", "compute a.c:2"}), bare(1)}, {},
       Verdict::unknown, "",
       {{FindingKind::not_read, "Rank 1: place not known (the debugger listed no threads)"}}},
      {"a finished job", {exited(0, 0), exited(1, 0), exited(2, 3)}, {}, Verdict::no_hang,
       "No hang: every rank has exited.",
       {{FindingKind::exited, "Ranks 0-1 have exited (status 0)"},
        {FindingKind::exited, "Rank 2 has exited (status 3)"}}},
      {"nothing read", {unread(0, "no debugger connection (unreachable)")}, {}, Verdict::unknown,
       "No rank could be read: where the ranks are is not known.", {}},
  };
  for (const auto& c : cases) {
    // Each case builds its report from its own ranks and records alone.
    const Report r = make_report(Input{c.ranks, c.records});
    // SCOPED_TRACE adds the case name to every failure below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.verdict, c.verdict) << texts(r);
    if (!c.summary.empty()) {
      EXPECT_EQ(r.summary, c.summary) << texts(r);
    }
    // The findings are checked only for presence. Their order and any extra findings are not
    // checked here.
    for (const auto& [kind, text] : c.findings)
      EXPECT_TRUE(has(r, kind, text)) << "missing: " << text << "\n" << texts(r);
  }
}

TEST(Diagnosis, ACrashedRankIsShownAsStopped) {
  // The crashed rank is sampled normally; only its note tells that it was stopped, and the stopped
  // finding quotes the note.
  RankSample crashed = sampled(1, {"main a.c:1", "broken a.c:7"});
  crashed.note = "signal SIGSEGV: invalid address (fault address: 0x0)";
  // Rank 0 receives from rank 1 with tag 9, so the point-to-point finding has to describe rank 1's
  // place in broken a.c:7.
  const Report r = make_report(Input{{recv(0), crashed}, {rec(0, "MPI_Recv", 1, 9)}});
  EXPECT_TRUE(has(r, FindingKind::stopped,
                  "Rank 1 was already stopped before the report: signal SIGSEGV: invalid address "
                  "(fault address: 0x0)"))
      << texts(r);
  EXPECT_TRUE(has(r, FindingKind::point_to_point,
                  "Rank 0 waits for rank 1 with tag 9 (MPI_Recv); rank 1 is not in an MPI call (in "
                  "broken a.c:7)"))
      << texts(r);
  // The most telling findings come first.
  EXPECT_EQ(r.findings.front().kind, FindingKind::point_to_point);
}

TEST(Report, TextHasSummaryFindingsGroupsAndTree) {
  const Report r = make_report(Input{hang_ring(), hang_ring_records()});
  const std::string text = to_text(r);
  // rfind with a start position of 0 can only match at 0, so this checks that the text begins with
  // the summary.
  EXPECT_EQ(text.rfind("Deadlock: rank 0 waits for 3", 0), 0u) << text;
  // Each group is listed on its own line, indented by two spaces.
  EXPECT_NE(text.find("  ranks 1-2: main hang_ring.c:32 > MPI_Barrier\n"), std::string::npos)
      << text;
  // Each tree level is indented two spaces deeper than its parent, with its rank set in brackets
  // before the step label.
  EXPECT_NE(text.find("  [0,3] main hang_ring.c:31\n    [0] pass_token hang_ring.c:17\n"
                      "      [0] MPI_Recv\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace corvel::report

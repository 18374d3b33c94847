// The store and the report flow, fed with plain posts and a stand-in for
// the debugger side: what is kept, what is followed, what survives a
// restart.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "service.h"
#include "store.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// Records what the flow asks of the debugger side.
class FakeFollower : public Follower {
 public:
  // The follower only records what it is asked, so the tests can count the follows, releases and
  // detaches.
  void follow(const RankKey& key, const Endpoint& e) override {
    followed.push_back({key, e});
  }
  int release(const std::string& task) override {
    released.push_back(task);
    // Release always reports 0 here.
    return 0;
  }
  void detach_all() override { ++detached; }
  std::vector<RankTarget> followed;
  std::vector<std::string> released;
  int detached = 0;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so concurrent test processes never share a
    // database. Any leftovers from an earlier run are removed first.
    dir_ = fs::temp_directory_path() / ("corvel_store_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    reopen();
  }
  void TearDown() override {
    // The service is given a reference to the store, so it is destroyed first and never holds a
    // destroyed store.
    service_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  // Reopening keeps the database file. This lets a test see what survives a restart, while the
  // service and follower start fresh with zero counts.
  void reopen() {
    service_.reset();
    store_.reset();
    std::string error;
    store_ = Store::open((dir_ / "corvel.db").string(), Store::Mode::read_write, &error);
    ASSERT_TRUE(store_) << error;
    // A fresh follower means that any follows after reopening come only from the new service.
    follower_ = FakeFollower();
    service_ = std::make_unique<Service>(*store_, follower_);
  }
  void accept(Post p) {
    std::string error;
    ASSERT_TRUE(service_->accept(p, &error)) << error;
  }

  static Post ranks(const std::string& node, const std::string& task,
                    std::vector<RankEntry> entries, double at = 100) {
    return Post{RankInfo{task, std::move(entries)}, node, at};
  }
  static RankEntry up(int rank, int port, int64_t pid = 1000) {
    // The port is the endpoint that gets followed; the pid defaults to 1000 so that tests can
    // change it to show a restarted agent.
    return RankEntry{rank, port, pid, 1, ""};
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  FakeFollower follower_;
  std::unique_ptr<Service> service_;
};

TEST_F(StoreTest, ReportedRanksAreKeptAndFollowedOnce) {
  // Only the two entries with ports are followed. The failed rank 2 has no port, and the last
  // entry has no rank at all.
  accept(ranks("10.0.0.1", "job", {up(0, 10000), up(1, 10040),
                                   RankEntry{2, std::nullopt, 7, 2, "Failed to launch lldbserver"},
                                   RankEntry{std::nullopt, std::nullopt, 8, 2,
                                             "failed to get global rank"}}));
  ASSERT_EQ(follower_.followed.size(), 2u);
  EXPECT_EQ(follower_.followed[1].key, (RankKey{"job", 1}));
  EXPECT_EQ(follower_.followed[1].endpoint.node, "10.0.0.1");
  EXPECT_EQ(follower_.followed[1].endpoint.port, 10040);

  // The same report again (a batch repeated) changes nothing.
  accept(ranks("10.0.0.1", "job", {up(1, 10040)}, 101));
  EXPECT_EQ(follower_.followed.size(), 2u);
  // A new debug server for rank 1 (its agent started again) is followed.
  accept(ranks("10.0.0.1", "job", {up(1, 10041, 2000)}, 102));
  ASSERT_EQ(follower_.followed.size(), 3u);
  EXPECT_EQ(follower_.followed[2].endpoint.port, 10041);

  auto view = store_->task("job");
  ASSERT_TRUE(view);
  // There are three ranked entries; the rankless entry counts only among the two failures,
  // together with rank 2.
  EXPECT_EQ(view->summary.ranks, 3);
  EXPECT_EQ(view->summary.failed, 2);
  ASSERT_EQ(view->ranks.size(), 3u);
  EXPECT_EQ(view->ranks[1].pid, 2000);
  // The rank keeps its first-seen time of 100, while last-seen moves to the newest post at 102.
  EXPECT_EQ(view->ranks[1].first_seen, 100);
  EXPECT_EQ(view->ranks[1].last_seen, 102);
  EXPECT_EQ(view->ranks[2].state, "failed");
  EXPECT_EQ(view->ranks[2].reason, "Failed to launch lldbserver");
  ASSERT_EQ(view->unranked.size(), 1u);
  EXPECT_EQ(view->unranked[0].msg, "failed to get global rank");
}

TEST_F(StoreTest, StateChangesAreKept) {
  accept(ranks("n", "job", {up(0, 10000)}));
  // set_state succeeds only for a rank the task already has. An unknown rank 9 or an unknown task
  // returns false.
  EXPECT_TRUE(store_->set_state({{"job", 0}, ProcessState::exited, 3, "", 200}));
  EXPECT_FALSE(store_->set_state({{"job", 9}, ProcessState::running, std::nullopt, "", 200}));
  EXPECT_FALSE(store_->set_state({{"other", 0}, ProcessState::running, std::nullopt, "", 200}));
  auto view = store_->task("job");
  EXPECT_EQ(view->ranks[0].state, "exited");
  EXPECT_EQ(view->ranks[0].exit_status, 3);
  EXPECT_EQ(view->ranks[0].state_since, 200);
  EXPECT_EQ(view->summary.states.at("exited"), 1);
}

TEST_F(StoreTest, TracesAreSummedAndTheNewestKept) {
  store_->set_keep_records(3);
  std::vector<Fields> traces;
  // Even i gives MPI_Send on rank 0 with 10, 30 and 50 µs; odd i gives MPI_Recv on rank 1 with 20
  // and 40 µs.
  for (int i = 0; i < 5; ++i)
    traces.push_back({{"operation", i % 2 ? "MPI_Recv" : "MPI_Send"},
                      {"rank", std::to_string(i % 2)},
                      {"duration_us", std::to_string(10 * (i + 1))}});
  // A trace with no rank and a non-numeric duration is still counted, and it gets a rank of -1.
  traces.push_back({{"operation", "MPI_Barrier"}, {"duration_us", "x"}});
  accept(Post{GroupInfo{"job", traces}, "n", 1});
  accept(Post{GroupInfo{"job", {}}, "n", 2});  // a probe: nothing to keep
  auto view = store_->task("job");
  ASSERT_TRUE(view);
  // All six traces are summed, but only the three newest are kept, as set_keep_records(3) asks.
  EXPECT_EQ(view->summary.traces, 6);
  EXPECT_EQ(view->summary.kept_traces, 3);
  ASSERT_EQ(view->calls.size(), 3u);
  // The calls are expected in name order: Barrier, then Recv (2 calls, 60 µs), then Send (90 µs).
  EXPECT_EQ(view->calls[0].call, "MPI_Barrier");
  EXPECT_EQ(view->calls[1].call, "MPI_Recv");
  EXPECT_EQ(view->calls[1].count, 2);
  EXPECT_EQ(view->calls[1].total_us, 20 + 40);
  EXPECT_EQ(view->calls[2].total_us, 10 + 30 + 50);
  ASSERT_EQ(view->rank_stats.size(), 3u);  // ranks -1 (none given), 0 and 1
  EXPECT_EQ(view->rank_stats[0].rank, -1);
}

TEST_F(StoreTest, DeadlocksGoToTheTaskOfTheirRankOnThatNode) {
  accept(ranks("10.0.0.1", "old", {up(1, 10000)}, 10));
  accept(ranks("10.0.0.1", "new", {up(1, 10000), up(0, 10040)}, 20));
  accept(ranks("10.0.0.2", "other", {up(1, 10000)}, 30));
  accept(Post{DeadlockInfo{{{{"rank", "1"}, {"call", "MPI_Recv"}},
                            {{"rank", "0"}, {"call", "MPI_Barrier"}},
                            {{"call", "MPI_Wait"}}}},
              "10.0.0.1", 40});
  // A record whose node and rank match no task is still accepted.
  accept(Post{DeadlockInfo{{{{"rank", "5"}}}}, "10.9.9.9", 41});  // nobody's: kept all the same
  auto view = store_->task("new");
  ASSERT_EQ(view->deadlocks.size(), 3u);
  // A local master sends its records newest first; the view lists them so.
  EXPECT_EQ(*field(view->deadlocks[0].fields, "call"), "MPI_Recv");
  EXPECT_EQ(view->deadlocks[0].rank, 1);
  EXPECT_EQ(*field(view->deadlocks[2].fields, "call"), "MPI_Wait");
  EXPECT_EQ(view->summary.deadlocks, 3);
  EXPECT_EQ(view->summary.last_activity, 40);
  // The newest record of each rank, also when one post holds two of a rank.
  accept(Post{DeadlockInfo{{{{"rank", "1"}, {"call", "MPI_Send"}},
                            {{"rank", "1"}, {"call", "MPI_Probe"}}}},
              "10.0.0.1", 42});
  const auto newest = store_->newest_deadlocks("new");
  // There is one newest record per rank, in rank order; the rankless record is not among them.
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0].rank, 0);
  EXPECT_EQ(*field(newest[0].fields, "call"), "MPI_Barrier");
  EXPECT_EQ(newest[1].rank, 1);
  EXPECT_EQ(*field(newest[1].fields, "call"), "MPI_Send");
  EXPECT_TRUE(store_->newest_deadlocks("other").empty());
  EXPECT_EQ(store_->task("old")->summary.deadlocks, 0);
  EXPECT_EQ(store_->task("other")->summary.deadlocks, 0);
}

TEST_F(StoreTest, ARestartKeepsEverythingAndPicksUpWhereItWas) {
  accept(ranks("n", "job", {up(0, 10000), up(1, 10040), up(2, 10080), up(3, 10120)}));
  accept(Post{GroupInfo{"job", {{{"operation", "MPI_Send"}, {"rank", "0"}}}}, "n", 101});
  store_->set_state({{"job", 0}, ProcessState::running, std::nullopt, "", 102});
  store_->set_state({{"job", 1}, ProcessState::exited, 0, "", 103});
  store_->set_state({{"job", 2}, ProcessState::detached, std::nullopt, "", 104});
  // rank 3 was never connected.
  reopen();
  // After the restart, only rank 3 is followed, the one that was never connected. The running rank
  // 0 is expected to become "lost", while the exited and detached ranks keep their states.
  service_->recover(200);
  ASSERT_EQ(follower_.followed.size(), 1u);
  EXPECT_EQ(follower_.followed[0].key, (RankKey{"job", 3}));
  auto view = store_->task("job");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ranks[0].state, "lost");  // its session ended with the old run
  EXPECT_EQ(view->ranks[1].state, "exited");
  EXPECT_EQ(view->ranks[2].state, "detached");
  EXPECT_EQ(view->summary.traces, 1);

  // A reader sees the same while the writer lives.
  std::string error;
  // A read-only store is opened on the same file while the writer is still open.
  auto reader = Store::open((dir_ / "corvel.db").string(), Store::Mode::read_only, &error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(reader->tasks().size(), 1u);
  EXPECT_EQ(reader->tasks()[0].ranks, 4);
  std::vector<RankTarget> none;
  // A read-only store refuses to apply a post and reports an error.
  EXPECT_FALSE(reader->apply(ranks("n", "job", {up(5, 1)}), &none, &error));
}

TEST_F(StoreTest, TextIsKeptAsGivenNeverAsSql) {
  // The text holds quotes and SQL keywords; the test expects it back unchanged.
  const std::string nasty = "x'); DROP TABLE ranks; --";
  accept(ranks("n", "t1", {RankEntry{0, std::nullopt, 5, 2, nasty}}));
  accept(Post{DeadlockInfo{{{{"rank", "0"}, {nasty, nasty}}}}, "n", 5});
  auto view = store_->task("t1");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->ranks[0].msg, nasty);
  // The text comes back unchanged both as a field name and as a field value.
  EXPECT_EQ(*field(view->deadlocks[0].fields, nasty), nasty);
}

}  // namespace
}  // namespace corvel

// The reporters' single passes (group info, deadlock info, status batches)
// against a report client that records what it is given, and the drain of
// the trace pool at the end of a run.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <utility>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "corvel_client.h"
#include "trace_pool.h"

using namespace std::chrono_literals;

namespace agent {
namespace {

// Tests Agent's three report passes (report_group_info, report_deadlock_info, report_status_once)
// and its check_trace_pool drain, using a client whose post_to_corvel records each interface and
// JSON text instead of sending it. ReporterTest gives agent_ that client, keeping a raw pointer to
// read the posts, along with a fresh TracePool built with 1000 and two empty TextLists. Each test
// files records into one buffer, runs a pass, and compares both what was posted and what the
// buffers still hold. take_posts empties the record after each pass, so every assertion sees only
// that pass's posts.
struct Post {
  std::string interface;
  std::string text;
};

// Keeps the base client's destinations; accepts and records every payload.
class RecordingClient : public CorvelClient {
 public:
  // The last argument, "client-task", is the task name that appears in the group info payloads
  // expected below.
  RecordingClient() : CorvelClient("127.0.0.1", "8080", "", "client-task") {}
  // Reports every post as accepted, so no pass takes a failed delivery path here. json_text gives
  // the exact serialized form that the expected strings are compared against character for
  // character.
  bool post_to_corvel(const std::string& interface, const Json& data) override {
    posts.push_back({interface, json_text(data)});
    return true;
  }
  std::vector<Post> posts;
};

// The three interfaces the passes post to. The status pass uses kRankUrl.
const char kRankUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/rank_info/";
const char kGroupUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/group_info/";
const char kDeadlockUrl[] = "/plugin/api/v1.0/debugger/mpi_debugger/mpi_task/agent/deadlock/";

class ReporterTest : public testing::Test {
 protected:
  void SetUp() override {
    // Ownership moves to agent_ and client_ stays a non-owning pointer. client_ is only meaningful
    // while agent_.corvel still holds this client.
    auto client = std::make_unique<RecordingClient>();
    client_ = client.get();
    agent_.corvel = std::move(client);
    // The pool is shared_ptr-held, so a consumer thread can keep its own reference to it (see
    // CheckTracePoolEndsAtThePauseAfterThePoolEmpties).
    agent_.buffer = std::make_shared<TracePool>(1000);
    agent_.status_buffer = std::make_shared<TextList>();
    agent_.deadlock_buffer = std::make_shared<TextList>();
  }

  // The posts made since the last call.
  std::vector<Post> take_posts() { return std::exchange(client_->posts, {}); }

  Agent agent_;
  RecordingClient* client_ = nullptr;
};

TEST_F(ReporterTest, PayloadShapes) {
  enum Buffer { kTraces, kDeadlocks, kStatuses };
  // The expected texts show unparseable records ("garbage", "junk") posted as empty objects rather
  // than dropped. Group info is wrapped with the client's task name and kept oldest first.
  // Deadlock info is a bare array, newest first. A status message goes out as it was filed.
  static const struct {
    const char* what;
    Buffer buffer;
    std::vector<std::string> filed;  // oldest first
    // Pointer to the Agent member function that runs this case's single pass.
    void (Agent::*pass)();
    const char* interface;
    const char* text;
  } cases[] = {
      {"group info", kTraces, {"operation:MPI_Bcast;rank:3", "garbage"}, &Agent::report_group_info,
       kGroupUrl,
       R"({"task_name": "client-task", "group_info_list": [{"operation": "MPI_Bcast", "rank": "3"}, {}]})"},
      {"deadlock info", kDeadlocks, {"rank:1;step:2", "junk"}, &Agent::report_deadlock_info,
       kDeadlockUrl, R"([{}, {"rank": "1", "step": "2"}])"},
      {"status batch", kStatuses,
       {R"({"task_name": "job", "rank_info_list": [{"rank": 0, "port": 10000, "status": 1, "msg": ""}]})"},
       &Agent::report_status_once, kRankUrl,
       R"({"task_name": "job", "rank_info_list": [{"rank": 0, "port": 10000, "status": 1, "msg": ""}]})"},
  };
  // Every case runs on the same fixture, so each case must leave all three buffers empty for the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& record : c.filed) {
      if (c.buffer == kTraces) agent_.buffer->append(record);
      if (c.buffer == kDeadlocks) agent_.deadlock_buffer->append(record);
      if (c.buffer == kStatuses) agent_.status_buffer->append(record);
    }
    (agent_.*c.pass)();
    auto posts = take_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].interface, c.interface);
    EXPECT_EQ(posts[0].text, c.text);
    // Summing all three sizes also checks that the buffers unused by this case stayed empty.
    EXPECT_EQ(agent_.buffer->size() + agent_.deadlock_buffer->size() +
                  agent_.status_buffer->size(),
              0u);
    // Nothing left: the next pass posts nothing.
    (agent_.*c.pass)();
    EXPECT_TRUE(take_posts().empty());
  }
}

// The "rank" values of a posted list, in order.
std::vector<std::string> ranks_of(const Json& list) {
  std::vector<std::string> out;
  // at() throws if an entry has no "rank", and get<std::string> needs string values. That holds
  // for ranks parsed from "rank:N" records and for the quoted ranks in the status tests that call
  // this.
  for (const auto& e : list) out.push_back(e.at("rank").get<std::string>());
  return out;
}

// The loop has no exit condition of its own and returns once i reaches to, so rank_range(3, 3)
// gives {"3"}. rank_range(299, 44) counts down and gives 256 values.
std::vector<std::string> rank_range(int from, int to) {  // from..to inclusive, either way
  std::vector<std::string> out;
  for (int i = from;; i += from <= to ? 1 : -1) {
    out.push_back(std::to_string(i));
    if (i == to) return out;
  }
}

// 300 records against a batch limit of 256: the first pass posts ranks 0..255 oldest first, the
// second posts the 44 left (256..299), and a third posts nothing.
TEST_F(ReporterTest, GroupInfoPostsOldestFirstInBatchesOf256) {
  for (int i = 0; i < 300; ++i) agent_.buffer->append("operation:MPI_Send;rank:" + std::to_string(i));
  static const struct {
    int first, last;
  } passes[] = {{0, 255}, {256, 299}};
  for (const auto& p : passes) {
    SCOPED_TRACE("ranks " + std::to_string(p.first) + ".." + std::to_string(p.last));
    agent_.report_group_info();
    auto posts = take_posts();
    ASSERT_EQ(posts.size(), 1u);
    Json payload = Json::parse(posts[0].text);
    EXPECT_EQ(payload.at("task_name"), "client-task");
    const Json& list = payload.at("group_info_list");
    EXPECT_EQ(ranks_of(list), rank_range(p.first, p.last));
    for (const auto& e : list) EXPECT_EQ(e.at("operation"), "MPI_Send");
  }
  agent_.report_group_info();
  EXPECT_TRUE(take_posts().empty());
}

// Deadlock batches are taken newest first. From ranks 0..299 the first pass posts 299 down to 44
// (256 entries) and leaves 0..43 in the buffer.
TEST_F(ReporterTest, DeadlockInfoPostsNewestFirstInBatchesOf256) {
  for (int i = 0; i < 300; ++i) agent_.deadlock_buffer->append("rank:" + std::to_string(i));
  agent_.report_deadlock_info();
  auto posts = take_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(ranks_of(Json::parse(posts[0].text)), rank_range(299, 44));

  // Records filed meanwhile are newer than the 44 left over.
  agent_.deadlock_buffer->append("rank:300");
  agent_.deadlock_buffer->append("rank:301");
  agent_.report_deadlock_info();
  posts = take_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The second pass takes the newest first: 301 and 300, then the 44 left over from 43 down to 0,
  // for 46 entries in all, which fits in one batch.
  std::vector<std::string> expected = {"301", "300"};
  for (auto& r : rank_range(43, 0)) expected.push_back(r);
  EXPECT_EQ(ranks_of(Json::parse(posts[0].text)), expected);

  agent_.report_deadlock_info();
  EXPECT_TRUE(take_posts().empty());
}

TEST_F(ReporterTest, StatusBatchFromFiledMessages) {
  // The cases show four rules. An empty task_name is skipped in favour of an older message's name.
  // A message whose list is missing or not an array adds no entries but can still give the task
  // name ("c" in the second case). Back-to-back JSON values in one entry are read in written
  // order. Unparseable or non-object entries are skipped without ending the pass.
  static const struct {
    const char* what;
    std::vector<std::string> filed;  // oldest first
    const char* batch;               // "" when nothing is to be posted
  } cases[] = {
      {"newest message first; task name of the newest message that has one",
       {R"({"task_name": "old", "rank_info_list": [{"rank": 0}]})",
        R"({"task_name": "job", "rank_info_list": [{"rank": 1}]})",
        R"({"task_name": "", "rank_info_list": [{"rank": 2}]})"},
       R"({"task_name": "job", "rank_info_list": [{"rank": 2}, {"rank": 1}, {"rank": 0}]})"},
      {"a message with a missing or non-array list adds nothing",
       {R"({"task_name": "a", "rank_info_list": [{"rank": 0}]})", R"({"task_name": "b"})",
        R"({"task_name": "c", "rank_info_list": {"rank": 1}})"},
       R"({"task_name": "c", "rank_info_list": [{"rank": 0}]})"},
      {"no message adds an entry",
       {R"({"task_name": "a"})", R"({"task_name": "b", "rank_info_list": "x"})",
        R"({"task_name": "c", "rank_info_list": []})"},
       ""},
      {"messages written back to back in one entry",
       {"{\"task_name\": \"t\", \"rank_info_list\": [{\"rank\": 0}]}"
        "{\"rank_info_list\": [{\"rank\": 1}, {\"rank\": 2}]}\n"
        "{\"rank_info_list\": [{\"rank\": 3}]}"},
       R"({"task_name": "t", "rank_info_list": [{"rank": 0}, {"rank": 1}, {"rank": 2}, {"rank": 3}]})"},
      {"entries that are not JSON objects are skipped and the pass goes on",
       {R"({"task_name": "t", "rank_info_list": [{"rank": 0}]})", "not json", "[1, 2]",
        "{\"rank_info_list\": [", R"({"rank_info_list": [{"rank": 4}]})"},
       R"({"task_name": "t", "rank_info_list": [{"rank": 4}, {"rank": 0}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& m : c.filed) agent_.status_buffer->append(m);
    agent_.report_status_once();
    // The buffer is drained even when nothing is posted.
    EXPECT_EQ(agent_.status_buffer->size(), 0u);
    auto posts = take_posts();
    // An empty expected batch means the pass must post nothing at all.
    if (*c.batch == '\0') {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].interface, kRankUrl);
    EXPECT_EQ(posts[0].text, c.batch);
  }
}

// Filing order is "left" first (oldest), then the three-entry message, then the 255 singles. Taken
// newest first, the count is 255 before the three-entry message, so that message goes in whole and
// the batch reaches 258. The next check then stops before "left".
TEST_F(ReporterTest, StatusBatchLimitIsCheckedBeforeEachMessage) {
  // Taken newest first: 255 single-entry messages, then one with three
  // entries (which runs the batch over 256), then one left for the next pass.
  agent_.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": "left"}]})");
  agent_.status_buffer->append(
      R"({"task_name": "t", "rank_info_list": [{"rank": "a"}, {"rank": "b"}, {"rank": "c"}]})");
  for (int i = 0; i < 255; ++i)
    agent_.status_buffer->append(R"({"task_name": "t", "rank_info_list": [{"rank": ")" +
                                 std::to_string(i) + "\"}]}");
  agent_.report_status_once();
  auto posts = take_posts();
  ASSERT_EQ(posts.size(), 1u);
  std::vector<std::string> expected = rank_range(254, 0);
  for (const char* r : {"a", "b", "c"}) expected.push_back(r);
  EXPECT_EQ(ranks_of(Json::parse(posts[0].text).at("rank_info_list")), expected);
  // Only "left" remains, and the next pass posts it alone.
  EXPECT_EQ(agent_.status_buffer->size(), 1u);

  agent_.report_status_once();
  posts = take_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(ranks_of(Json::parse(posts[0].text).at("rank_info_list")),
            std::vector<std::string>{"left"});
}

// Throws on its first post, then accepts and records.
class FailingOnceClient : public CorvelClient {
 public:
  // fail_ is the action to run on the first post, typically one that throws.
  explicit FailingOnceClient(std::function<void()> fail)
      : CorvelClient("127.0.0.1", "8080", "", "client-task"), fail_(std::move(fail)) {}
  bool post_to_corvel(const std::string& interface, const Json& data) override {
    // fail_ is cleared by exchange before the call. Because the call throws, clearing it
    // afterwards would never happen and every post would fail. The throw also comes before
    // push_back, so a failed post is never recorded.
    if (fail_) std::exchange(fail_, nullptr)();
    posts.push_back({interface, json_text(data)});
    return true;
  }
  std::vector<Post> posts;

 private:
  std::function<void()> fail_;
};

// Whatever a post throws costs that pass's batch and nothing else: an ERROR
// line, and the next pass goes on.
TEST_F(ReporterTest, PassesSurviveEveryException) {
  // Every pass is crossed with every failure below. Each combination checks that the pass does not
  // throw, that it logs its name and the reason, and that the next pass posts only the record
  // filed after the failure.
  enum Buffer { kTraces, kDeadlocks, kStatuses };
  static const struct {
    const char* what;
    Buffer buffer;
    void (Agent::*pass)();
    const char* lost;
    const char* kept;
    const char* posted;  // what the second pass posts
  } passes[] = {
      {"group info", kTraces, &Agent::report_group_info, "operation:lost", "operation:kept",
       R"({"task_name": "client-task", "group_info_list": [{"operation": "kept"}]})"},
      {"deadlock info", kDeadlocks, &Agent::report_deadlock_info, "rank:lost", "rank:kept",
       R"([{"rank": "kept"}])"},
      {"status", kStatuses, &Agent::report_status_once,
       R"({"task_name": "t", "rank_info_list": [{"rank": "lost"}]})",
       R"({"task_name": "t", "rank_info_list": [{"rank": "kept"}]})",
       R"({"task_name": "t", "rank_info_list": [{"rank": "kept"}]})"},
  };
  // Three kinds of throw: a standard exception, a JSON library error (at(1) on an empty array
  // throws its out_of_range error), and a thrown int that no exception class catches.
  static const struct {
    const char* what;
    void (*fail)();
    const char* reason;
  } failures[] = {
      {"allocation failure", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"JSON error", [] { Json::array().at(1) = 0; }, "out_of_range"},
      {"not an exception class", [] { throw 42; }, "unknown error"},
  };
  for (const auto& p : passes) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(p.what) + ", " + f.what);
      // A fresh client for each combination, so its one failure lands on the first pass. This
      // replaces agent_.corvel, and client_ from SetUp no longer receives posts.
      auto client = std::make_unique<FailingOnceClient>(f.fail);
      FailingOnceClient* failing = client.get();
      agent_.corvel = std::move(client);
      auto file = [&](const char* record) {
        if (p.buffer == kTraces) agent_.buffer->append(record);
        if (p.buffer == kDeadlocks) agent_.deadlock_buffer->append(record);
        if (p.buffer == kStatuses) agent_.status_buffer->append(record);
      };
      file(p.lost);
      // p.what is also the pass name the error line must contain, e.g. "The status pass failed and
      // its batch is lost: ".
      testing::internal::CaptureStderr();
      EXPECT_NO_THROW((agent_.*p.pass)());
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(std::string("The ") + p.what + " pass failed and its batch is lost: "),
                std::string::npos)
          << err;
      EXPECT_NE(err.find(f.reason), std::string::npos) << err;
      // The "lost" record was consumed by the failed pass, so the second pass must post only
      // "kept".
      file(p.kept);
      (agent_.*p.pass)();
      ASSERT_EQ(failing->posts.size(), 1u);
      EXPECT_EQ(failing->posts[0].text, p.posted);
    }
  }
}

// Elapsed seconds as a double, to compare with Agent::EXIT_INTERVAL.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three situations in which check_trace_pool must return without pausing even once: no pool, an
// empty pool, or records present but a timeout of 0.
TEST_F(ReporterTest, CheckTracePoolReturnsAtOnceWithNothingToWaitFor) {
  static const struct {
    const char* what;
    int filed;  // -1: no pool at all
    int timeout;
  } cases[] = {
      {"no pool", -1, Agent::EXIT_TIMEOUT},
      {"empty pool", 0, Agent::EXIT_TIMEOUT},
      {"no time to wait", 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.filed < 0) {
      // Leaves agent_.buffer null, so check_trace_pool must cope with a missing pool.
      agent_.buffer.reset();
    } else {
      agent_.buffer = std::make_shared<TracePool>(1000);
      for (int i = 0; i < c.filed; ++i) agent_.buffer->append("operation:x");
    }
    const auto start = std::chrono::steady_clock::now();
    agent_.check_trace_pool(c.timeout);
    // A single pause takes at least EXIT_INTERVAL (see the next test), so any shorter return means
    // it did not pause.
    EXPECT_LT(seconds_since(start), Agent::EXIT_INTERVAL) << "it paused";
  }
}

TEST_F(ReporterTest, CheckTracePoolEndsAtThePauseAfterThePoolEmpties) {
  agent_.buffer->append("operation:x");
  // The lambda captures the shared_ptr by value, so the pool stays alive on this thread however
  // the agent's pointer changes.
  std::thread consumer([pool = agent_.buffer] {
    std::this_thread::sleep_for(500ms);
    pool->pop();
  });
  const auto start = std::chrono::steady_clock::now();
  agent_.check_trace_pool(Agent::EXIT_TIMEOUT);
  const double waited = seconds_since(start);
  consumer.join();
  // One whole pause, not two: a pause never ends early, however late it ends.
  EXPECT_GE(waited, Agent::EXIT_INTERVAL);
  EXPECT_LT(waited, 2 * Agent::EXIT_INTERVAL);
}

}  // namespace
}  // namespace agent

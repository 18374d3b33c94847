// The bounded trace pool and the newest-first text list.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "trace_pool.h"

namespace agent {
namespace {

TEST(TracePoolTest, BoundedFifo) {
  TracePool pool(100);
  for (int i = 0; i < 101; ++i) pool.append(std::to_string(i));
  EXPECT_EQ(pool.size(), 100u);
  EXPECT_EQ(pool.pop(), "1");  // "0" was dropped
  for (int i = 2; i < 101; ++i) ASSERT_EQ(pool.pop(), std::to_string(i));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.pop(), "");
  EXPECT_EQ(pool.size(), 0u);

  pool.append("");
  pool.append("x");
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.pop(), "");
  EXPECT_EQ(pool.pop(), "x");
}

TEST(TracePoolTest, CapacityZeroKeepsNothing) {
  TracePool pool(0);
  pool.append("a");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.pop(), "");
}

TEST(TextListTest, PopsNewestFirst) {
  TextList list;
  EXPECT_EQ(list.pop_newest(), "");
  for (const char* s : {"a", "b", "c"}) list.append(s);
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.pop_newest(), "c");
  list.append("d");
  EXPECT_EQ(list.pop_newest(), "d");
  EXPECT_EQ(list.pop_newest(), "b");
  EXPECT_EQ(list.pop_newest(), "a");
  EXPECT_EQ(list.size(), 0u);
  EXPECT_EQ(list.pop_newest(), "");
}

TEST(TracePoolTest, ConcurrentProducersAndConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  static const struct {
    size_t capacity;
    bool lossless;  // large enough to hold everything
  } cases[] = {{kProducers * kPerProducer, true}, {8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    TracePool pool(c.capacity);
    std::atomic<int> running{kProducers};
    std::atomic<bool> oversize{false};
    std::vector<std::string> got;
    std::thread consumer([&] {
      for (;;) {
        bool done = running.load() == 0;
        if (pool.size() > c.capacity) oversize = true;
        std::string s = pool.pop();
        if (!s.empty()) {
          got.push_back(std::move(s));
        } else if (done) {
          break;
        }
      }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          pool.append(std::to_string(p) + ":" + std::to_string(i));
        --running;
      });
    }
    for (auto& t : producers) t.join();
    consumer.join();

    EXPECT_FALSE(oversize);
    EXPECT_EQ(pool.size(), 0u);
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << "an item was popped twice";
    if (c.lossless) {
      EXPECT_EQ(got.size(), static_cast<size_t>(kProducers * kPerProducer));
    }
    // Each producer's items come out in the order it appended them.
    std::vector<int> last(kProducers, -1);
    for (const auto& s : got) {
      int p = std::stoi(s.substr(0, s.find(':')));
      int i = std::stoi(s.substr(s.find(':') + 1));
      ASSERT_GT(i, last[p]) << s;
      last[p] = i;
    }
  }
}

}  // namespace
}  // namespace agent

// Appending a chunk's records at once leaves the pool exactly as appending
// them one by one would, whatever the pool held before, however many records
// the chunk has, and whatever earlier chunks left behind (their dropped
// entries' storage is used again, large ones included).
TEST(TracePoolTest, AppendRecordsMatchesAppendingOneByOne) {
  const struct {
    size_t capacity, before;
    std::vector<size_t> chunks;  // records per chunk, appended in turn
  } cases[] = {
      {0, 0, {3}},        {1, 0, {3, 2}},   {5, 2, {2}},          {5, 4, {3}},
      {5, 3, {5, 5, 1}},  {5, 1, {12, 7}},  {100, 99, {1}},       {100, 0, {538, 538, 40}},
      {3, 0, {2, 0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", before " << c.before
                                      << ", chunks " << c.chunks.size());
    agent::TracePool bulk(c.capacity), single(c.capacity);
    for (size_t i = 0; i < c.before; ++i) {
      bulk.append("old" + std::to_string(i));
      single.append("old" + std::to_string(i));
    }
    size_t n = 0;
    for (size_t records : c.chunks) {
      std::vector<std::string> texts;
      for (size_t i = 0; i < records; ++i, ++n) {
        // Some records far longer than the others, some empty.
        const size_t length = n % 7 == 3 ? 5000 : n % 5 == 1 ? 0 : n % 40;
        texts.push_back(":" + std::to_string(n) + std::string(length, 'x'));
      }
      std::vector<std::string_view> pieces(texts.begin(), texts.end());
      bulk.append_records("operation", pieces);
      for (const auto& t : texts) single.append("operation" + t);
      ASSERT_EQ(bulk.size(), single.size());
    }
    while (single.size() > 0) EXPECT_EQ(bulk.pop(), single.pop());
    EXPECT_EQ(bulk.size(), 0u);
  }
}

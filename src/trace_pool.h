// Buffers shared by the collection server (producers) and the reporters
// (one consumer each). Every single operation is atomic; no sequence is.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Bounded FIFO of trace records: when full, append drops the oldest entry.
// Thread-safe.
class TracePool {
 public:
  explicit TracePool(size_t max_len) : max_len_(max_len) {}

  void append(std::string element);
  // Appends prefix + piece for every piece, in order, under one lock: the
  // same as appending them one by one with nothing else in between. Records
  // that such a sequence would drop again before its end are never made, so
  // a caller may as well leave out all but the last capacity() pieces. The
  // records are made before the lock is taken, in the storage of entries
  // dropped earlier where there is some, so that a full pool's appends need
  // no allocation; pieces that replace the whole pool take the lock only for
  // a swap.
  void append_records(std::string_view prefix, const std::vector<std::string_view>& pieces);
  // Removes and returns the oldest entry; "" on an empty pool.
  std::string pop();
  size_t size() const;
  size_t capacity() const { return max_len_; }

 private:
  const size_t max_len_;
  mutable std::mutex mu_;
  std::deque<std::string> pool_;  // guarded by mu_
  // Entries that append_records dropped, their contents stale: storage for
  // its next records. At most max_len_ of them.
  std::deque<std::string> spare_;  // guarded by mu_
};

// Unbounded list of texts (status messages, deadlock records): producers
// append at the newest end, the single consumer takes the newest entry.
// Thread-safe.
class TextList {
 public:
  void append(std::string element);
  // Removes and returns the newest entry; "" when empty.
  std::string pop_newest();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;  // guarded by mu_
};

}  // namespace agent

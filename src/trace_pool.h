// Buffers shared by the collection server (producers) and the reporters
// (one consumer each). Every single operation is atomic; no sequence is.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // that such a sequence would drop again before its end are counted but
  // never made.
  void append_records(std::string_view prefix, const std::vector<std::string_view>& pieces);
  // Removes and returns the oldest entry; "" on an empty pool.
  std::string pop();
  size_t size() const;
  // Records appended since creation, the ones dropped since included.
  uint64_t appended() const;

 private:
  const size_t max_len_;
  mutable std::mutex mu_;
  std::deque<std::string> pool_;  // guarded by mu_
  uint64_t appended_ = 0;         // guarded by mu_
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

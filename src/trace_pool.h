// Buffers shared by the collection server (producers) and the reporters
// (one consumer each). Every single operation is atomic; no sequence is.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace agent {

// Bounded FIFO of trace records: when full, append drops the oldest entry.
// Thread-safe.
class TracePool {
 public:
  explicit TracePool(size_t max_len) : max_len_(max_len) {}

  void append(std::string element);
  // Removes and returns the oldest entry; "" on an empty pool.
  std::string pop();
  size_t size() const;

 private:
  const size_t max_len_;
  mutable std::mutex mu_;
  std::deque<std::string> pool_;  // guarded by mu_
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

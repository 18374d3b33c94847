#include "trace_pool.h"

#include <algorithm>

namespace agent {
namespace {

// Storage of dropped entries larger than this is freed, not used again: a
// rare long record does not stay held.
constexpr size_t kMaxSpareCapacity = 4096;

}  // namespace

void TracePool::append(std::string element) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max_len_ == 0) return;
  if (pool_.size() >= max_len_) pool_.pop_front();
  pool_.push_back(std::move(element));
}

void TracePool::append_records(std::string_view prefix,
                               const std::vector<std::string_view>& pieces) {
  if (max_len_ == 0) return;
  // Only the newest max_len_ records can stay; they are made before the lock
  // is taken, in the storage of entries dropped earlier where there is some.
  const size_t keep = std::min(pieces.size(), max_len_);
  std::deque<std::string> records;
  {
    std::lock_guard<std::mutex> lock(mu_);
    records.swap(spare_);
  }
  if (records.size() < keep) records.resize(keep);
  for (std::string& spare : records)
    if (spare.capacity() > kMaxSpareCapacity) std::string().swap(spare);
  for (size_t i = 0; i < keep; ++i) {
    const std::string_view piece = pieces[pieces.size() - keep + i];
    std::string& record = records[i];
    record.clear();
    record.reserve(prefix.size() + piece.size());
    record.append(prefix).append(piece);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (keep == max_len_) {
    // Every entry held now would be dropped: the new contents replace them
    // at once, which keeps the lock short however many writers there are;
    // the old ones become the spares.
    records.resize(keep);
    pool_.swap(records);
  } else {
    for (size_t i = 0; i < keep; ++i) {
      if (pool_.size() >= max_len_) {
        // The dropped entry's storage goes into records[i], to be used again.
        std::string dropped = std::move(pool_.front());
        pool_.pop_front();
        pool_.push_back(std::move(records[i]));
        records[i] = std::move(dropped);
      } else {
        pool_.push_back(std::move(records[i]));
      }
    }
  }
  // At most max_len_ spares: records now holds no more than the larger of
  // the spares taken and `keep`, or the entries replaced. What is not kept is freed after the lock is
  // released.
  if (spare_.empty()) spare_.swap(records);
}

std::string TracePool::pop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pool_.empty()) return "";
  std::string front = std::move(pool_.front());
  pool_.pop_front();
  return front;
}

size_t TracePool::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_.size();
}

void TextList::append(std::string element) {
  std::lock_guard<std::mutex> lock(mu_);
  items_.push_back(std::move(element));
}

std::string TextList::pop_newest() {
  std::lock_guard<std::mutex> lock(mu_);
  if (items_.empty()) return "";
  std::string back = std::move(items_.back());
  items_.pop_back();
  return back;
}

size_t TextList::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

}  // namespace agent

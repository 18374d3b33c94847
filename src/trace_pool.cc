#include "trace_pool.h"

#include <algorithm>
#include <optional>

namespace agent {

void TracePool::append(std::string element) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max_len_ == 0) return;
  if (pool_.size() >= max_len_) pool_.pop_front();
  pool_.push_back(std::move(element));
  ++appended_;
}

void TracePool::append_records(std::string_view prefix,
                               const std::vector<std::string_view>& pieces) {
  if (max_len_ == 0) return;
  // Only the newest max_len_ records can stay; they are made before the lock
  // is taken.
  const size_t keep = std::min(pieces.size(), max_len_);
  std::vector<std::string> records;
  records.reserve(keep);
  for (size_t i = pieces.size() - keep; i < pieces.size(); ++i) {
    std::string& record = records.emplace_back();
    record.reserve(prefix.size() + pieces[i].size());
    record.append(prefix).append(pieces[i]);
  }
  // Entries replaced wholesale are freed after the lock is released.
  std::optional<std::deque<std::string>> replaced;
  std::lock_guard<std::mutex> lock(mu_);
  if (keep == max_len_) replaced.emplace().swap(pool_);
  for (std::string& record : records) {
    if (pool_.size() >= max_len_) pool_.pop_front();
    pool_.push_back(std::move(record));
  }
  appended_ += pieces.size();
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

uint64_t TracePool::appended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return appended_;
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

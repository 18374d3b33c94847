#include "trace_pool.h"

namespace agent {

void TracePool::append(std::string element) {
  std::lock_guard<std::mutex> lock(mu_);
  if (max_len_ == 0) return;
  if (pool_.size() >= max_len_) pool_.pop_front();
  pool_.push_back(std::move(element));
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

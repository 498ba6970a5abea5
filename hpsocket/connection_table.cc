#include "hpsocket/connection_table.h"

#include <atomic>

#include "hpsocket/connection.h"

namespace quillmere {
namespace {}  // namespace

HP_CONNID ConnectionTable::NextId() {
  // Process-wide, so ids are never reused, not even by another server or after Stop and Start.
  static std::atomic<HP_CONNID> next{1};
  return next.fetch_add(1);
}

void ConnectionTable::Remove(HP_CONNID id, std::shared_ptr<Connection> retain, size_t bytes,
                             size_t limit) {
  std::vector<std::shared_ptr<Connection>> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  if (auto it = live_.find(id); it != live_.end()) {
    dropped.push_back(std::move(it->second));
    live_.erase(it);
  }
  if (retain && limit > 0) {
    retained_.emplace(id, Retained{std::move(retain), bytes});
    retained_order_.push_back(id);
    retained_bytes_ += bytes;
    TrimLocked(limit, dropped);
  }
  if (live_.empty()) empty_.notify_all();
}

void ConnectionTable::TrimLocked(size_t limit, std::vector<std::shared_ptr<Connection>>& dropped) {
  while (!retained_order_.empty() &&
         (retained_.size() > limit || retained_bytes_ > kMaxRetainedBytes ||
          !retained_.contains(retained_order_.front()))) {
    const HP_CONNID oldest = retained_order_.front();
    retained_order_.pop_front();
    if (auto it = retained_.find(oldest); it != retained_.end()) {
      retained_bytes_ -= it->second.bytes;
      dropped.push_back(std::move(it->second.connection));
      retained_.erase(it);
    }
  }
}

void ConnectionTable::Forget(HP_CONNID id) {
  std::shared_ptr<Connection> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = retained_.find(id);
  if (it == retained_.end()) return;
  retained_bytes_ -= it->second.bytes;
  dropped = std::move(it->second.connection);
  retained_.erase(it);
  // Its id stays in retained_order_ and is skipped there later; when the stale ids outnumber
  // the retained ones, the order is rebuilt, so it never grows beyond the retained set by much.
  if (retained_order_.size() > 2 * retained_.size() + 64) {
    std::erase_if(retained_order_, [this](HP_CONNID old) { return !retained_.contains(old); });
  }
}

std::shared_ptr<Connection> ConnectionTable::Find(HP_CONNID id) const {
  std::lock_guard lock(mutex_);
  if (auto it = live_.find(id); it != live_.end()) return it->second;
  if (retained_.empty()) return nullptr;
  auto it = retained_.find(id);
  return it == retained_.end() ? nullptr : it->second.connection;
}

size_t ConnectionTable::retained() const {
  std::lock_guard lock(mutex_);
  return retained_.size();
}

size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

size_t ConnectionTable::Ids(HP_CONNID* ids, size_t capacity) const {
  std::lock_guard lock(mutex_);
  const size_t total = live_.size();
  if (ids && total <= capacity) {
    size_t i = 0;
    for (const auto& entry : live_) ids[i++] = entry.first;
  }
  return total;
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::Snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(live_.size());
  for (const auto& entry : live_) all.push_back(entry.second);
  return all;
}

std::shared_ptr<Connection> ConnectionTable::LongestIdle(int64_t now_ms) const {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Connection> longest;
  int64_t longest_ms = -1;
  for (const auto& entry : live_) {
    const int64_t idle = entry.second->IdleFor(now_ms);
    if (idle > longest_ms) {
      longest_ms = idle;
      longest = entry.second;
    }
  }
  return longest;
}

void ConnectionTable::WaitEmpty() {
  std::unique_lock lock(mutex_);
  empty_.wait(lock, [this] { return live_.empty(); });
}

void ConnectionTable::ClearRetained() {
  decltype(retained_) dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  dropped.swap(retained_);
  retained_order_.clear();
  retained_bytes_ = 0;
}

}  // namespace quillmere

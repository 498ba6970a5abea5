/*
 * Keeps a server's connections by id: live ones in sharded maps, each shard behind its own lock,
 * and connections that Remove is asked to retain in a separate set with an insertion-order list,
 * capped by count and by bytes. Remove takes an id out of the live shards and may retain it. Find
 * looks in the live shards first, then in the retained set. Forget and ClearRetained drop retained
 * entries, and WaitEmpty blocks until the live count reaches zero. Shared pointers that leave the
 * table are destroyed only after the locks are released.
 */
#include "hpsocket/connection_table.h"

#include <atomic>

#include "hpsocket/connection.h"

namespace quillmere {
namespace {}  // namespace

// Ids start at 1, and fetch_add returns the value before the increment, so 0 is never handed out.
HP_CONNID ConnectionTable::NextId() {
  // Process-wide, so ids are never reused, not even by another server or after Stop and Start.
  static std::atomic<HP_CONNID> next{1};
  return next.fetch_add(1);
}

void ConnectionTable::Remove(HP_CONNID id, std::shared_ptr<Connection> retain, size_t bytes,
                             size_t limit) {
  std::vector<std::shared_ptr<Connection>> dropped;  // released after the locks
  bool was_live = false;
  {
    Shard& shard = ShardOf(id);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.live.find(id); it != shard.live.end()) {
      dropped.push_back(std::move(it->second));
      shard.live.erase(it);
      was_live = true;
    }
  }
  // A limit of zero turns retention off, and `retain` is then simply released when the function
  // returns.
  if (retain && limit > 0) {
    std::lock_guard lock(retained_mutex_);
    retained_.emplace(id, Retained{std::move(retain), bytes});
    retained_order_.push_back(id);
    retained_bytes_ += bytes;
    // Trimming may drop older entries right away: with a limit of 1 and one entry already
    // retained, the size becomes 2 > 1, so the oldest is popped.
    TrimLocked(limit, dropped);
    retained_count_.store(retained_.size(), std::memory_order_release);
  }
  // fetch_sub returns the previous count, so 1 means this removal emptied the table. Notifying
  // under empty_mutex_ keeps WaitEmpty from missing the wakeup between its check and its wait.
  if (was_live && live_count_.fetch_sub(1) == 1) {
    std::lock_guard lock(empty_mutex_);
    empty_.notify_all();
  }
}

void ConnectionTable::TrimLocked(size_t limit, std::vector<std::shared_ptr<Connection>>& dropped) {
  // Ids that Forget already removed are popped from the front too, so the loop ends with the front
  // naming a retained entry or with an empty list.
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
  // A lock-free shortcut: the count is only stored under retained_mutex_, and a zero means there
  // is nothing to look up.
  if (retained_count_.load(std::memory_order_acquire) == 0) return;
  std::shared_ptr<Connection> dropped;  // released after the lock
  std::lock_guard lock(retained_mutex_);
  auto it = retained_.find(id);
  if (it == retained_.end()) return;
  retained_bytes_ -= it->second.bytes;
  dropped = std::move(it->second.connection);
  retained_.erase(it);
  retained_count_.store(retained_.size(), std::memory_order_release);
  // Its id stays in retained_order_ and is skipped there later; when the stale ids outnumber
  // the retained ones, the order is rebuilt, so it never grows beyond the retained set by much.
  if (retained_order_.size() > 2 * retained_.size() + 64) {
    std::erase_if(retained_order_, [this](HP_CONNID old) { return !retained_.contains(old); });
  }
}

std::shared_ptr<Connection> ConnectionTable::Find(HP_CONNID id) const {
  {
    const Shard& shard = ShardOf(id);
    std::lock_guard lock(shard.mutex);
    if (auto it = shard.live.find(id); it != shard.live.end()) return it->second;
  }
  if (retained_count_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(retained_mutex_);
  auto it = retained_.find(id);
  return it == retained_.end() ? nullptr : it->second.connection;
}

size_t ConnectionTable::retained() const {
  std::lock_guard lock(retained_mutex_);
  return retained_.size();
}

size_t ConnectionTable::Ids(HP_CONNID* ids, size_t capacity) const {
  const std::vector<std::shared_ptr<Connection>> all = Snapshot();
  // With a null or too small buffer, nothing is written; the returned count tells the caller what
  // size is needed.
  if (ids && all.size() <= capacity) {
    for (size_t i = 0; i < all.size(); ++i) ids[i] = all[i]->id();
  }
  return all.size();
}

std::vector<std::shared_ptr<Connection>> ConnectionTable::Snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  // size() is only a hint. Shards are locked one at a time, so the snapshot is not one instant
  // across all shards.
  all.reserve(size());
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& entry : shard.live) all.push_back(entry.second);
  }
  return all;
}

std::shared_ptr<Connection> ConnectionTable::LongestIdle(SteadyClock::time_point now) const {
  std::shared_ptr<Connection> longest;
  std::optional<SteadyClock::duration> longest_idle;
  for (const Shard& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& entry : shard.live) {
      // Connections without an idle time are skipped, and ties keep the first one found. The
      // result is null when none qualifies.
      const std::optional<SteadyClock::duration> idle = entry.second->IdleFor(now);
      if (idle && (!longest_idle || *idle > *longest_idle)) {
        longest_idle = idle;
        longest = entry.second;
      }
    }
  }
  return longest;
}

void ConnectionTable::WaitEmpty() {
  std::unique_lock lock(empty_mutex_);
  empty_.wait(lock, [this] { return live_count_.load() == 0; });
}

void ConnectionTable::ClearRetained() {
  decltype(retained_) dropped;  // released after the lock
  std::lock_guard lock(retained_mutex_);
  dropped.swap(retained_);
  retained_order_.clear();
  retained_bytes_ = 0;
  retained_count_.store(0, std::memory_order_release);
}

}  // namespace quillmere

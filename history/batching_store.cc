/*
 * Queues each record for the writer under mutex_, bounded by a record count and a byte count, and
 * counts any record it cannot queue as dropped. A drop while the store still accepts also waits in
 * unreported_ until the writer's ReportDropped tells the user, which Tell rate-limits per kind of
 * problem and keeps as stats_.problem. Announce hands rising commit ids to the listeners under a
 * mutex of their own, so slow listeners never hold up OnMessage.
 */
#include "history/batching_store.h"

#include <utility>

namespace quillmere {
namespace {

// What a queued record costs beyond its texts, roughly: the record and the queue's slot.
constexpr std::size_t kRecordOverhead = 256;

}  // namespace

std::string BothLanguages(const std::string& english, const std::string& chinese) {
  return english + " / " + chinese;
}

BatchingHistoryStore::BatchingHistoryStore(HistorySettings settings)
    : settings_(std::move(settings)) {}

std::size_t BatchingHistoryStore::RecordBytes(const ReceivedMessage& message) {
  return message.text.size() + message.gbk.size() + kRecordOverhead;
}

void BatchingHistoryStore::OnMessage(
    const std::shared_ptr<const ReceivedMessage>& message) noexcept {
  const std::size_t bytes = RecordBytes(*message);
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // The byte bound applies only to a non-empty queue, so a lone record larger than queueBytes is
    // still taken: with an empty queue and a 100 MiB message against 64 MiB, it is queued.
    const bool full = queue_.size() >= settings_.queueRecords ||
                      (!queue_.empty() && queuedBytes_ + bytes > settings_.queueBytes);
    if (!accepting_ || full) {
      ++stats_.dropped;
      // Drops after accepting_ turns false are counted in stats but never reported to the user.
      if (accepting_) ++unreported_;
      return;
    }
    try {
      queue_.push_back(message);
    } catch (...) {
      ++stats_.dropped;
      ++unreported_;
      return;
    }
    queuedBytes_ += bytes;
    if (queue_.size() == 1) firstQueuedAt_ = Clock::now();
    // The writer is woken only by the first record, which starts its commitDelay wait, and when
    // the queue reaches exactly batchRecords; the records in between just wait.
    wake = queue_.size() == 1 || queue_.size() == settings_.batchRecords;
  }
  if (wake) wake_.notify_all();
}

HistoryStats BatchingHistoryStore::Stats() const {
  std::lock_guard lock(mutex_);
  HistoryStats stats = stats_;
  stats.queued = queue_.size();
  return stats;
}

int BatchingHistoryStore::AddCommitListener(CommitListener listener) {
  std::lock_guard lock(listenersMutex_);
  const int id = nextListener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void BatchingHistoryStore::RemoveCommitListener(int id) {
  std::lock_guard lock(listenersMutex_);
  listeners_.erase(id);
}

void BatchingHistoryStore::Announce(std::int64_t lastId) {
  std::lock_guard lock(listenersMutex_);
  // A lower or repeated id tells no one: after 7, an announce of 5 returns here.
  if (lastId <= announced_) return;
  announced_ = lastId;
  for (const auto& [id, listener] : listeners_) listener(lastId);
}

bool BatchingHistoryStore::Tell(Problem kind, const std::string& line, bool force) {
  auto& last = lastTold_[static_cast<int>(kind)];
  const auto now = Clock::now();
  if (!force && last && now - *last < settings_.problemInterval) return false;
  last = now;
  {
    std::lock_guard lock(mutex_);
    stats_.problem = line;
  }
  if (settings_.onProblem) settings_.onProblem(line);
  return true;
}

void BatchingHistoryStore::ReportDropped(bool force) {
  std::uint64_t count;
  {
    std::lock_guard lock(mutex_);
    count = unreported_;
  }
  if (count == 0) return;
  const std::string n = std::to_string(count);
  const std::string line =
      BothLanguages(n + (count == 1 ? " message" : " messages") +
                        " not kept in the history: they came faster than it could store them",
                    n + " 条消息未存入历史记录：消息来得太快，来不及保存");
  // Subtracting the reported count keeps drops counted while Tell ran for the next report: if 3
  // were read and 2 more came meanwhile, 2 remain.
  if (!Tell(Problem::kDropped, line, force)) return;
  std::lock_guard lock(mutex_);
  unreported_ -= count;
}

}  // namespace quillmere

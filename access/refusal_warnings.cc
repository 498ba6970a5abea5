#include "access/refusal_warnings.h"

#include <optional>
#include <utility>
#include <vector>

namespace quillmere {

RefusalWarnings::RefusalWarnings(Tell tell, Clock::duration interval)
    : tell_(std::move(tell)), interval_(interval), thread_([this] { Run(); }) {}

RefusalWarnings::~RefusalWarnings() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void RefusalWarnings::Note(RefusalCause cause, std::string_view address) {
  bool due;
  {
    std::lock_guard lock(mutex_);
    Pending& pending = pending_[static_cast<std::size_t>(cause)];
    due = pending.count == 0;  // the thread then looks when this cause may be told
    ++pending.count;
    pending.lastAddress.assign(address);
  }
  if (due) wake_.notify_one();
}

std::string RefusalWarnings::Text(RefusalCause cause, std::uint64_t count,
                                  std::string_view address) {
  const bool one = count == 1;
  std::string text = "refused " + std::to_string(count);
  switch (cause) {
    case RefusalCause::kAddress:
      text += one ? " connection" : " connections";
      text += " from addresses not allowed";
      break;
    case RefusalCause::kToken:
      text += one ? " request" : " requests";
      text += " without the right token";
      break;
    case RefusalCause::kRate:
      text += one ? " request" : " requests";
      text += " beyond the rate limit";
      break;
  }
  return text + " (last: " + std::string(address) + ")";
}

void RefusalWarnings::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Tell every cause whose quiet time is over, then sleep until the next one's ends.
    const Clock::time_point now = Clock::now();
    std::vector<std::string> warnings;
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& pending = pending_[i];
      if (pending.count == 0) continue;
      if (now < pending.quietUntil) {
        if (!next || pending.quietUntil < *next) next = pending.quietUntil;
        continue;
      }
      warnings.push_back(Text(static_cast<RefusalCause>(i), pending.count, pending.lastAddress));
      pending.count = 0;
      pending.quietUntil = now + interval_;
    }
    if (!warnings.empty()) {
      lock.unlock();
      for (const std::string& warning : warnings) tell_(warning);
      lock.lock();
      continue;  // refusals may have come meanwhile
    }
    if (next) {
      wake_.wait_until(lock, *next);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace quillmere

#include "web/request_canceller.h"

#include <curl/curl.h>

#include <algorithm>

namespace quillmere {

void RequestCanceller::Cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  // A transfer sleeps in curl_multi_poll; the wake-up makes it look at the flag. Handles leave
  // under this lock before they can be destroyed, so each one here is alive.
  for (void* multi : active_) curl_multi_wakeup(static_cast<CURLM*>(multi));
}

void RequestCanceller::Reset() {
  std::lock_guard lock(mutex_);
  cancelled_ = false;
}

bool RequestCanceller::IsCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool RequestCanceller::Enter(void* multi) {
  std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  active_.push_back(multi);
  return true;
}

void RequestCanceller::Leave(void* multi) {
  std::lock_guard lock(mutex_);
  const auto found = std::find(active_.begin(), active_.end(), multi);
  if (found != active_.end()) active_.erase(found);
}

}  // namespace quillmere

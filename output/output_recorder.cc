/*
 * Collects output lines under one mutex: Append stores a line and wakes waiters, and WaitForLines
 * sleeps until the count is reached.
 */
#include "output/output_recorder.h"

namespace quillmere {

void OutputRecorder::Append(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    // The line is copied into an owned string, because the caller's view may not outlive the call.
    lines_.emplace_back(line);
  }
  arrived_.notify_all();
}

std::vector<std::string> OutputRecorder::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool OutputRecorder::WaitForLines(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

}  // namespace quillmere

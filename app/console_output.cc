#include "app/console_output.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "metrics/counters.h"
#include "text/ascii.h"
#include "text/codepage.h"

namespace quillmere {
namespace {

// How long the writer waits at a time for a stream that takes nothing, before it looks whether
// its time is up.
constexpr int kWaitSliceMs = 50;

// How long lines gather after the one that woke the writer before they are written together.
constexpr std::chrono::milliseconds kGatherTime{1};

// A line at least this long is written on its own rather than gathered with the others.
constexpr std::size_t kLargeLine = 64 * 1024;

// The most bytes one write hands to a pipe or socket: a pipe that poll calls writable takes that
// much without blocking, so the writer never sleeps in write where the end could not wake it.
std::size_t WriteChunkFor(int fd) {
  struct stat status;
  if (fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
    return PIPE_BUF;
  }
  return SIZE_MAX;  // a file or terminal: written whole
}

}  // namespace

std::string ConsoleOutput::ConsoleText(std::string_view line) {
  return TakeConsoleText(std::string(line));
}

std::string ConsoleOutput::TakeConsoleText(std::string&& line) {
  // Up to a zero byte, as the conversion reads it. An ASCII line is its own UTF-8 and is changed
  // where it is: a large message is not copied once more on its way out.
  if (const std::size_t zero = line.find('\0'); zero != std::string::npos) line.resize(zero);
  std::string text = AsciiPrefix(line) == line.size() ? std::move(line) : GbkToUtf8(line);
  std::string().swap(line);
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      text[out++] = '?';  // C0 controls and DEL
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      text[out++] = '?';  // C1 controls, U+0080 to U+009F: C2 80 to C2 9F
      ++i;
    } else {
      text[out++] = text[i];
    }
  }
  text.resize(out);
  return text;
}

std::string ConsoleOutput::DroppedLine(std::uint64_t count) {
  return "quillmere: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped while standard output was blocked";
}

ConsoleOutput::ConsoleOutput(int fd, ConsoleOutputLimits limits)
    : fd_(fd), limits_(limits), chunk_(WriteChunkFor(fd)) {
  writer_ = std::thread([this] { WriterLoop(); });
}

ConsoleOutput::~ConsoleOutput() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    finishBy_ = std::chrono::steady_clock::now() + limits_.finishing;
  }
  wake_.notify_one();
  writer_.join();
}

void ConsoleOutput::Append(std::string_view line) {
  std::string copy(line);  // allocated outside the lock
  bool wakeWriter;
  {
    std::lock_guard lock(mutex_);
    const bool full = !queue_.empty() && (queue_.size() >= limits_.lines ||
                                          queuedBytes_ + copy.size() > limits_.bytes);
    if (full) {
      ++dropped_;
      Counters().consoleLinesDropped.Add();
      return;
    }
    queuedBytes_ += copy.size();
    queue_.push_back({std::move(copy), std::exchange(dropped_, 0)});
    wakeWriter = std::exchange(writerAsleep_, false);
  }
  if (wakeWriter) wake_.notify_one();
}

bool ConsoleOutput::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit,
                        [this] { return queue_.empty() && !writing_ && dropped_ == 0; });
}

void ConsoleOutput::WriterLoop() {
  pthread_setname_np(pthread_self(), "console-out");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && dropped_ == 0) {
      idle_.notify_all();
      if (stopping_) return;
      writerAsleep_ = true;
      wake_.wait(lock, [this] { return !writerAsleep_ || stopping_; });
      writerAsleep_ = false;
      // The lines that follow the one that woke the writer gather for a moment, so a stream of
      // lines costs one wake-up and one write per moment rather than per line.
      wake_.wait_for(lock, kGatherTime, [this] { return stopping_; });
      continue;
    }
    std::deque<Queued> batch;
    batch.swap(queue_);
    queuedBytes_ = 0;
    // With nothing queued, the lines dropped since the last one queued end the output so far.
    const std::uint64_t droppedAfter = batch.empty() ? std::exchange(dropped_, 0) : 0;
    writing_ = true;
    lock.unlock();
    std::string text;
    bool written = true;
    for (Queued& queued : batch) {
      if (queued.droppedBefore > 0) text += DroppedLine(queued.droppedBefore) + '\n';
      if (queued.line.size() < kLargeLine) {
        text += ConsoleText(queued.line);
        text += '\n';
        continue;
      }
      // A large line goes out on its own, converted from its queued copy: no more copies of a
      // large message in memory than that one.
      std::string line = TakeConsoleText(std::move(queued.line));
      line += '\n';
      written = written && WriteAll(text) && WriteAll(line);
      text.clear();
    }
    if (droppedAfter > 0) text += DroppedLine(droppedAfter) + '\n';
    batch.clear();
    written = written && WriteAll(text);
    lock.lock();
    writing_ = false;
    if (!written && stopping_ && std::chrono::steady_clock::now() >= finishBy_) return;
  }
}

bool ConsoleOutput::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = poll(&ready, 1, kWaitSliceMs);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) {
      if (OutOfTime()) return false;
      continue;
    }
    if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return false;  // e.g. no reader any more
    const ssize_t n = write(fd_, bytes.data(), std::min(bytes.size(), chunk_));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ConsoleOutput::OutOfTime() {
  std::lock_guard lock(mutex_);
  return stopping_ && std::chrono::steady_clock::now() >= finishBy_;
}

}  // namespace quillmere

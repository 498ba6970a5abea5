// The headless program's output: each line written to standard output as UTF-8 by a writer
// thread of its own, so that the threads that append (network and pool threads) never wait for
// whoever reads it.
#ifndef QUILLMERE_APP_CONSOLE_OUTPUT_H
#define QUILLMERE_APP_CONSOLE_OUTPUT_H

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "output/output.h"

namespace quillmere {

/// How much a ConsoleOutput queues and how long it finishes.
struct ConsoleOutputLimits {
  /// The most lines queued; a line beyond them is dropped.
  std::size_t lines = 1024;
  /// The most bytes queued; a line beyond them is dropped, unless it finds the queue empty.
  std::size_t bytes = std::size_t{4} << 20;
  /// How long the destructor goes on writing what is still queued while the stream takes it.
  std::chrono::milliseconds finishing{1000};
};

/// Writes each line to a descriptor (not owned) as UTF-8 followed by "\n"; an empty line gives
/// "\n". Control characters (C0 except tab, DEL, C1) become "?", so a sender cannot move the
/// cursor or split a line on the reader's terminal: "a\nb" is written "a?b\n".
///
/// Append only queues the line; one writer thread writes the queue out in order, a millisecond
/// or so later and many lines in one write, so lines never interleave and each thread's lines
/// keep their order. The queue is bounded: while the stream
/// does not take what is written (nobody reads the pipe), lines beyond the bound are dropped and
/// counted (Counters().consoleLinesDropped too), and once the writer has caught up it writes the
/// line DroppedLine(count) where they would have been. Write errors are ignored.
///
/// Threads: Append is safe from any thread and never waits for the stream. Construction, Flush
/// and destruction belong to the owner (main).
class ConsoleOutput final : public OutputConsumer {
 public:
  explicit ConsoleOutput(int fd = STDOUT_FILENO, ConsoleOutputLimits limits = {});
  /// Writes what is still queued, for at most limits.finishing, drops the rest and ends the
  /// writer. Remove the consumer (ScopedOutputConsumer) before.
  ~ConsoleOutput() override;
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;

  /// Queues `line` (GBK), or drops and counts it when the queue is full.
  void Append(std::string_view line) override;

  /// Waits until the writer has written everything queued (drop notices included) and is idle,
  /// or `limit` has passed; true when it has.
  bool Flush(std::chrono::milliseconds limit);

  /// `line` (GBK) as the UTF-8 text the writer writes, without the "\n". Pure.
  static std::string ConsoleText(std::string_view line);
  /// The same, taking `line`: an ASCII line becomes the result without a copy.
  static std::string TakeConsoleText(std::string&& line);

  /// The line written where `count` lines were dropped, without the "\n":
  /// "quillmere: 37 lines dropped while standard output was blocked". Pure.
  static std::string DroppedLine(std::uint64_t count);

 private:
  struct Queued {
    std::string line;             // GBK, as appended
    std::uint64_t droppedBefore;  // lines dropped between the previous queued line and this one
  };

  void WriterLoop();
  // Writes all of `bytes`, waiting while the stream takes nothing; false once the stream fails
  // or the finishing time is over.
  bool WriteAll(std::string_view bytes);
  // True once the destructor's finishing time is over. Writer thread.
  bool OutOfTime();

  const int fd_;
  const ConsoleOutputLimits limits_;
  const std::size_t chunk_;  // the most bytes one write hands over

  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: a line came to it asleep, or the end
  std::condition_variable idle_;  // Flush: the writer has caught up
  std::deque<Queued> queue_;      // guarded by mutex_
  std::size_t queuedBytes_ = 0;   // guarded by mutex_
  std::uint64_t dropped_ = 0;     // guarded by mutex_; dropped since the last queued line
  bool writing_ = false;          // guarded by mutex_; the writer holds lines it took
  bool writerAsleep_ = false;     // guarded by mutex_; the writer waits for a line
  bool stopping_ = false;         // guarded by mutex_
  std::chrono::steady_clock::time_point finishBy_;  // guarded by mutex_; set with stopping_

  std::thread writer_;  // started last, joined by the destructor
};

}  // namespace quillmere

#endif  // QUILLMERE_APP_CONSOLE_OUTPUT_H

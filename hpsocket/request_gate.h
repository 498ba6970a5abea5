// One request at a time per connection: the gate that holds parsing while a complete request
// waits for its answer, and after that while the answer's bytes wait to be written.
//
// States and their transitions (the only ones there are):
//
//   kOpen           --Complete()------------------------> kAwaitingAnswer
//   kAwaitingAnswer --Answered(queued <= kDrainLimit)---> kOpen
//   kAwaitingAnswer --Answered(queued >  kDrainLimit)---> kAwaitingDrain
//   kAwaitingDrain  --Drained()-------------------------> kOpen
//
// Answered in any other state changes nothing (an upgrade's 101, a second answer). Beside the
// state, the gate remembers whether the connection's strand has *parked*: it found the gate shut
// (Enter() false) and stopped, so someone must resume it once the gate opens. The transition
// that opens a parked gate asks for exactly one resume: Answered() says kPostResume (the
// answering thread posts the resume to the strand), Drained() says true (it runs on the strand
// and resumes at once). The resume then calls Enter() again.
//
// Threads: Answered may run on any thread; everything else on the connection's strand. The
// state is one atomic word, so no lock is taken.
#ifndef QUILLMERE_HPSOCKET_REQUEST_GATE_H
#define QUILLMERE_HPSOCKET_REQUEST_GATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quillmere {

class RequestGate {
 public:
  enum class State : uint8_t { kOpen, kAwaitingAnswer, kAwaitingDrain };
  /// What the caller of Answered must do.
  enum class Resume : uint8_t { kNothing, kPostResume };

  /// More bytes than this queued for sending after an answer keep the gate shut until they are
  /// written, so a client that sends requests but never reads cannot grow the queue without
  /// bound.
  static constexpr size_t kDrainLimit = 1024 * 1024;

  /// Strand: a request is complete and now waits for its answer.
  void Complete();
  /// Any thread: the current request has been answered and `queued` bytes wait to be written.
  Resume Answered(size_t queued);
  /// Strand: the send queue has been written out. True when the strand was parked and must
  /// resume now.
  bool Drained();
  /// Strand: true when parsing may go on; otherwise parks the strand and gives false.
  bool Enter();

  /// Any thread: a snapshot of the state.
  State state() const { return StateOf(word_.load(std::memory_order_acquire)); }
  /// Any thread: true while a complete request waits for its answer.
  bool awaiting_answer() const { return state() == State::kAwaitingAnswer; }
  /// Any thread: true while the strand is parked.
  bool parked() const { return (word_.load(std::memory_order_acquire) & kParked) != 0; }

 private:
  // The word: the state in the low two bits, then the parked flag.
  static constexpr uint32_t kStateMask = 3;
  static constexpr uint32_t kParked = 4;
  static State StateOf(uint32_t word) { return static_cast<State>(word & kStateMask); }
  static uint32_t With(uint32_t word, State state) {
    return (word & ~kStateMask) | static_cast<uint32_t>(state);
  }

  std::atomic<uint32_t> word_{static_cast<uint32_t>(State::kOpen)};
};

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_REQUEST_GATE_H

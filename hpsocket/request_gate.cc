/*
 * Carries out the gate's transitions as compare-and-swap loops on the single state word. Each loop
 * retries with the freshly observed word until its update lands or the observed state rules the
 * transition out.
 */
#include "hpsocket/request_gate.h"

namespace quillmere {

void RequestGate::Complete() {
  uint32_t word = word_.load(std::memory_order_relaxed);
  // Only the state bits change; the parked flag survives.
  while (!word_.compare_exchange_weak(word, With(word, State::kAwaitingAnswer),
                                      std::memory_order_acq_rel)) {
  }
}

RequestGate::Resume RequestGate::Answered(size_t queued) {
  uint32_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(word) != State::kAwaitingAnswer) return Resume::kNothing;
    const bool opens = queued <= kDrainLimit;
    uint32_t next = With(word, opens ? State::kOpen : State::kAwaitingDrain);
    // The return value comes from the old word, so exactly one caller learns the strand was
    // parked.
    if (opens) next &= ~kParked;  // the resume asked for below unparks it
    if (word_.compare_exchange_weak(word, next, std::memory_order_acq_rel)) {
      return opens && (word & kParked) ? Resume::kPostResume : Resume::kNothing;
    }
  }
}

bool RequestGate::Drained() {
  uint32_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(word) != State::kAwaitingDrain) return false;
    if (word_.compare_exchange_weak(word, With(word, State::kOpen) & ~kParked,
                                    std::memory_order_acq_rel)) {
      return (word & kParked) != 0;
    }
  }
}

bool RequestGate::Enter() {
  uint32_t word = word_.load(std::memory_order_acquire);
  for (;;) {
    if (StateOf(word) == State::kOpen) return true;
    // If Answered opens the gate in the meantime, this swap fails and the loop sees kOpen, so no
    // resume is lost.
    if (word_.compare_exchange_weak(word, word | kParked, std::memory_order_acq_rel)) return false;
  }
}

}  // namespace quillmere

/*
 * Runs a WSFrameParser over received bytes and passes its header, body and completion events on to
 * the host's application callbacks. Before each header or body event, the parser's frame state is
 * copied under a mutex, so GetState on another thread sees the frame that event describes.
 */
#include "hpsocket/ws_stage.h"

#include <algorithm>
#include <climits>

namespace quillmere {

WebSocketStage::Outcome WebSocketStage::Receive(char* data, std::size_t size) {
  // A parser error is sticky, so after one failure each later call returns kFailed without reading
  // anything.
  if (parser_.error() != WSFrameParser::Error::kNone) return Outcome::kFailed;
  while (size > 0) {
    // Input is stopped only at a frame boundary, never in the middle of a frame's payload.
    if (parser_.between_frames() && host_.InputStopped()) return Outcome::kStopped;
    const WSFrameParser::Result r = parser_.Feed(data, size);
    if (r.outcome == WSFrameParser::Outcome::kError) return Outcome::kFailed;
    data += r.consumed;
    size -= r.consumed;
  }
  return Outcome::kConsumed;
}

void WebSocketStage::GetState(BOOL* final, BYTE* rsv, BYTE* opcode, LPCBYTE* mask,
                              ULONGLONG* length, ULONGLONG* remaining) const {
  std::lock_guard lock(state_mutex_);
  if (final) *final = state_.final ? TRUE : FALSE;
  if (rsv) *rsv = state_.rsv;
  if (opcode) *opcode = state_.opcode;
  if (mask) *mask = state_.masked ? state_.mask : nullptr;
  if (length) *length = state_.length;
  if (remaining) *remaining = state_.remaining;
}

void WebSocketStage::Publish() {
  std::lock_guard lock(state_mutex_);
  state_ = parser_.state();
}

En_HP_HandleResult WebSocketStage::OnWSHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                                              ULONGLONG length) {
  Publish();
  return host_.CallWSMessageHeader(final ? TRUE : FALSE, rsv, opcode, mask, length);
}

En_HP_HandleResult WebSocketStage::OnWSBody(const BYTE* data, std::size_t size) {
  Publish();
  // A piece is at most what one Receive was given; the callback takes an int length.
  while (size > 0) {
    // For example, 3,000,000,000 bytes go out as 2,147,483,647 and then 852,516,353; only HR_ERROR
    // ends the loop early.
    const std::size_t piece = std::min<std::size_t>(size, INT_MAX);
    if (host_.CallWSMessageBody(data, static_cast<int>(piece)) == HR_ERROR) return HR_ERROR;
    data += piece;
    size -= piece;
  }
  return HR_OK;
}

// There is no Publish here, so the state from the last header or body event stays visible after
// the frame completes.
En_HP_HandleResult WebSocketStage::OnWSComplete() {
  return host_.CallWSMessageComplete();
}

}  // namespace quillmere

/*
 * Feed runs a loop of two stages. Header bytes collect in header_ until need_ is met, and
 * CheckHeader works out need_ from the first two bytes. DecodeHeader then fills state_, and the
 * payload is unmasked in place and handed to events_ one piece at a time. OnWSComplete returns the
 * parser to the header stage. Every failure goes through Fail, which leaves stage_ at kFailed.
 */
#include "hpsocket/ws_frame_parser.h"

#include <algorithm>
#include <cstring>

namespace quillmere {
namespace {

constexpr BYTE kLength16 = 126;
constexpr BYTE kLength64 = 127;

bool FinBit(const BYTE* header) {
  return (header[0] & 0x80) != 0;
}
bool MaskBit(const BYTE* header) {
  return (header[1] & 0x80) != 0;
}
BYTE Length7(const BYTE* header) {
  return header[1] & 0x7F;
}

}  // namespace

// `consumed` counts the bytes taken, including those of the header or piece that failed.
WSFrameParser::Result WSFrameParser::Fail(std::size_t consumed, Error error) {
  stage_ = Stage::kFailed;
  error_ = error;
  return {consumed, Outcome::kError};
}

// A control frame over 125 bytes must use the 126 or 127 marker, so the 7-bit field alone is
// enough to catch it.
WSFrameParser::Error WSFrameParser::CheckHeader() {
  const BYTE opcode = header_[0] & 0x0F;
  if (IsWSControlOpcode(opcode)) {
    if (!FinBit(header_)) return Error::kControlFragmented;
    if (Length7(header_) > kWSMaxControlPayload) return Error::kControlTooLong;
  }
  const BYTE length7 = Length7(header_);
  // For example, a second byte of 0xFE (masked, marker 126) gives need_ = 2 + 2 + 4 = 8.
  need_ = 2 +
          (length7 == kLength16   ? 2
           : length7 == kLength64 ? 8
                                  : 0) +
          (MaskBit(header_) ? 4 : 0);
  return Error::kNone;
}

void WSFrameParser::DecodeHeader() {
  const BYTE* p = header_ + 2;
  ULONGLONG length = Length7(header_);
  if (length == kLength16 || length == kLength64) {
    const int bytes = length == kLength16 ? 2 : 8;
    length = 0;
    for (int i = 0; i < bytes; ++i) length = (length << 8) | *p++;
  }
  state_.final = FinBit(header_);
  state_.rsv = static_cast<BYTE>((header_[0] >> 4) & 0x07);
  state_.opcode = header_[0] & 0x0F;
  state_.masked = MaskBit(header_);
  if (state_.masked) {
    std::memcpy(state_.mask, p, 4);
  } else {
    std::memset(state_.mask, 0, sizeof state_.mask);
  }
  state_.length = length;
  state_.remaining = length;
}

WSFrameParser::Result WSFrameParser::Feed(char* data, std::size_t size) {
  // A failed parser takes nothing more.
  if (stage_ == Stage::kFailed) return {0, Outcome::kError};
  BYTE* bytes = reinterpret_cast<BYTE*>(data);
  std::size_t used = 0;
  for (;;) {
    if (stage_ == Stage::kHeader) {
      if (used == size) return {used, Outcome::kNeedMore};
      const std::size_t take = std::min(need_ - have_, size - used);
      std::memcpy(header_ + have_, bytes + used, take);
      have_ += take;
      used += take;
      if (have_ < need_) continue;
      // CheckHeader runs only once two bytes are in. A short unmasked frame keeps need_ at 2 and
      // decodes at once.
      if (have_ == 2) {
        if (const Error e = CheckHeader(); e != Error::kNone) return Fail(used, e);
        if (have_ < need_) continue;
      }
      DecodeHeader();
      // Only the 64-bit form can reach this limit.
      if (state_.length > kWSMaxPayload) return Fail(used, Error::kLengthTopBit);
      // The header buffer is reset before the event, so between_frames stays false during the
      // payload.
      have_ = 0;
      need_ = 2;
      stage_ = Stage::kPayload;
      if (events_.OnWSHeader(state_.final, state_.rsv, state_.opcode,
                             state_.masked ? state_.mask : nullptr, state_.length) == HR_ERROR) {
        return Fail(used, Error::kEventFailed);
      }
      continue;
    }

    // An empty payload skips straight to completion.
    if (state_.remaining > 0) {
      if (used == size) return {used, Outcome::kNeedMore};
      const auto piece =
          static_cast<std::size_t>(std::min<ULONGLONG>(state_.remaining, size - used));
      BYTE* at = bytes + used;
      if (state_.masked) {
        // The offset is the count of payload bytes already passed, so the mask keeps its phase
        // across calls to Feed.
        ApplyWSMask(state_.mask, state_.length - state_.remaining, at, at, piece);
      }
      state_.remaining -= piece;
      used += piece;
      if (events_.OnWSBody(at, piece) == HR_ERROR) return Fail(used, Error::kEventFailed);
      continue;
    }

    // The stage goes back to kHeader before OnWSComplete, so the next Feed reads a fresh header.
    stage_ = Stage::kHeader;
    if (events_.OnWSComplete() == HR_ERROR) return Fail(used, Error::kEventFailed);
    return {used, Outcome::kFrameComplete};
  }
}

}  // namespace quillmere

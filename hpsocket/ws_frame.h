// The WebSocket frame format (RFC 6455 section 5.2) as the engine writes it: opcodes, the frame
// header of SendWSMessage, and payload masking. Pure functions over bytes; safe from any thread.
#ifndef QUILLMERE_HPSOCKET_WS_FRAME_H
#define QUILLMERE_HPSOCKET_WS_FRAME_H

#include <cstddef>
#include <cstdint>

#include "hpsocket/HPSocket4C.h"

namespace quillmere {

/// Frame opcodes. 0x8 and above are control frames.
enum WSOpcode : BYTE {
  kWSContinuation = 0x0,
  kWSText = 0x1,
  kWSBinary = 0x2,
  kWSClose = 0x8,
  kWSPing = 0x9,
  kWSPong = 0xA,
};

/// Control frames (close, ping, pong and the reserved 0xB-0xF) carry at most this much payload
/// and are never fragmented.
inline constexpr ULONGLONG kWSMaxControlPayload = 125;
/// A payload length must leave the top bit of the 64-bit length field clear.
inline constexpr ULONGLONG kWSMaxPayload = (ULONGLONG{1} << 63) - 1;
/// The longest frame header: 2 bytes, an 8-byte extended length and a 4-byte mask.
inline constexpr std::size_t kWSMaxHeaderSize = 14;

inline constexpr bool IsWSControlOpcode(BYTE opcode) {
  return (opcode & 0x8) != 0;
}

/// The header bytes of one frame.
struct WSFrameHeader {
  BYTE bytes[kWSMaxHeaderSize];
  std::size_t size;
};

/// Writes the header of a frame carrying `payload_length` bytes: FIN, the three RSV bits, the
/// opcode, the mask bit and key when `mask` is not null, and the shortest length form (7, 16 or
/// 64 bits). Returns 0, or EINVAL without writing for a frame no peer could read: `rsv` above 7,
/// `opcode` above 15, a length above kWSMaxPayload, or a control frame that is not final or
/// longer than kWSMaxControlPayload.
/// BuildWSFrameHeader(true, 0, kWSText, nullptr, 5, &h) gives h = {0x81, 0x05}.
int BuildWSFrameHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                       ULONGLONG payload_length, WSFrameHeader* out);

/// XORs `size` payload bytes with `mask`, the first of them being byte `offset` of the payload
/// (so a payload can be masked piece by piece). `in` and `out` may be the same buffer.
void ApplyWSMask(const BYTE mask[4], ULONGLONG offset, const BYTE* in, BYTE* out, std::size_t size);

}  // namespace quillmere

#endif  // QUILLMERE_HPSOCKET_WS_FRAME_H

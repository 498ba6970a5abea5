/*
 * Builds outgoing WebSocket frame headers and XORs payload bytes with a mask key. The header
 * builder checks every field before writing, and the masker works eight bytes at a time with a
 * byte loop for the tail.
 */
#include "hpsocket/ws_frame.h"

#include <errno.h>

#include <cstring>

namespace quillmere {
namespace {

constexpr BYTE kFinBit = 0x80;
constexpr BYTE kMaskBit = 0x80;
constexpr BYTE kLength16 = 126;
constexpr BYTE kLength64 = 127;

}  // namespace

int BuildWSFrameHeader(bool final, BYTE rsv, BYTE opcode, const BYTE* mask,
                       ULONGLONG payload_length, WSFrameHeader* out) {
  // The checks run before any byte is written, so `out` is left untouched on EINVAL.
  if (rsv > 7 || opcode > 0xF || payload_length > kWSMaxPayload) return EINVAL;
  if (IsWSControlOpcode(opcode) && (!final || payload_length > kWSMaxControlPayload)) {
    return EINVAL;
  }
  BYTE* p = out->bytes;
  *p++ = static_cast<BYTE>((final ? kFinBit : 0) | (rsv << 4) | opcode);
  const BYTE mask_bit = mask != nullptr ? kMaskBit : 0;
  // 126 and 127 are markers for the longer forms, so 126 itself goes out as 16 bits: a length of
  // 300 gives 0x7E, 0x01, 0x2C.
  if (payload_length < kLength16) {
    *p++ = static_cast<BYTE>(mask_bit | payload_length);
  } else if (payload_length <= 0xFFFF) {
    *p++ = static_cast<BYTE>(mask_bit | kLength16);
    *p++ = static_cast<BYTE>(payload_length >> 8);
    *p++ = static_cast<BYTE>(payload_length);
  } else {
    *p++ = static_cast<BYTE>(mask_bit | kLength64);
    // The 64-bit length goes out big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<BYTE>(payload_length >> shift);
  }
  if (mask != nullptr) {
    std::memcpy(p, mask, 4);
    p += 4;
  }
  // For example, a 5-byte masked payload gives 2 + 4 = 6 header bytes.
  out->size = static_cast<std::size_t>(p - out->bytes);
  return 0;
}

void ApplyWSMask(const BYTE mask[4], ULONGLONG offset, const BYTE* in, BYTE* out,
                 std::size_t size) {
  // The key as it lines up with `in`, repeated over one 64-bit word.
  BYTE key[8];
  // At offset 1 the key reads mask[1], mask[2], mask[3], mask[0] and then repeats. Because 8 is a
  // multiple of 4, this one word fits every 8-byte step.
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = mask[(offset + i) % 4];
  std::uint64_t word_key;
  std::memcpy(&word_key, key, sizeof word_key);

  std::size_t i = 0;
  for (; i + sizeof word_key <= size; i += sizeof word_key) {
    std::uint64_t word;
    std::memcpy(&word, in + i, sizeof word);
    word ^= word_key;
    std::memcpy(out + i, &word, sizeof word);
  }
  // key[i % 4] equals mask[(offset + i) % 4], so the tail keeps the same phase.
  for (; i < size; ++i) out[i] = static_cast<BYTE>(in[i] ^ key[i % 4]);
}

}  // namespace quillmere

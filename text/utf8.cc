#include "text/utf8.h"

#include "text/ascii.h"

namespace quillmere {
namespace {

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (its first byte 0x80 or
// above), or 0 when it is not one.
std::size_t SequenceLength(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    text.remove_prefix(AsciiPrefix(text));
    if (text.empty()) return true;
    const std::size_t length = SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  std::size_t cut = maxBytes;
  // A character is at most four bytes: at most three continuation bytes are stepped back over.
  for (int i = 0; i < 3 && cut > 0 && IsContinuation(static_cast<unsigned char>(text[cut])); ++i) {
    --cut;
  }
  return cut;
}

std::size_t GbkCutLength(std::string_view gbk, std::size_t maxBytes) {
  if (gbk.size() <= maxBytes) return gbk.size();
  std::size_t i = 0;
  while (i < maxBytes) {
    const std::size_t ascii = AsciiPrefix(gbk.substr(i, maxBytes - i));
    i += ascii;
    if (i >= maxBytes) break;
    const auto byte = static_cast<unsigned char>(gbk[i]);
    const std::size_t length = byte >= 0x81 && byte <= 0xFE ? 2 : 1;
    if (i + length > maxBytes) break;
    i += length;
  }
  return i;
}

std::size_t Utf8CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += IsContinuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

}  // namespace quillmere

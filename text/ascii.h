// ASCII letter case: folding one byte, comparing texts with A-Z and a-z taken as equal; and
// finding where a run of ASCII bytes ends.
//
// Only the 52 ASCII letters change; every other byte, the bytes of code page 936 characters
// included, is left as it is. Protocol names (header names, URL schemes, hex digits) are compared
// with these; none of them holds a multi-byte character. Pure; safe on any thread.
#ifndef QUILLMERE_TEXT_ASCII_H
#define QUILLMERE_TEXT_ASCII_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quillmere {

/// `c` with A-Z made a-z; any other byte unchanged. AsciiLower('Q') == 'q', AsciiLower('[') == '['.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` with a-z made A-Z; any other byte unchanged. AsciiUpper('q') == 'Q', AsciiUpper('{') == '{'.
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// True when `a` and `b` have the same length and the same bytes once ASCII letters are folded.
/// EqualsIgnoreAsciiCase("Content-Length", "content-length") is true.
constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

/// True when `text` begins with `prefix`, ASCII letters folded.
/// StartsWithIgnoreAsciiCase("HTTPS://a", "https://") is true.
constexpr bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

/// Length of the run of ASCII bytes (below 0x80) at the start of `bytes`, looked at eight bytes
/// at a time. AsciiPrefix("ab\xD6\xD0") == 2.
inline std::size_t AsciiPrefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & kHighBits) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace quillmere

#endif  // QUILLMERE_TEXT_ASCII_H

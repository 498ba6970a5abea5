#include "text/url_decode.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/ascii.h"
#include "text/codepage.h"

namespace quillmere {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";
constexpr char kEscape = '%';

// True when one of the eight bytes of `word` is "%" (the bytes equal to it become zero; a zero
// byte is found by the borrow it leaves).
constexpr bool HasEscape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(kEscape));
  return ((x - kOnes) & ~x & kHighBits) != 0;
}

// What a byte that is not a hexadecimal digit counts as: its position in the digit table is
// "not found" (-1), one below the first digit.
constexpr int kNotADigit = -2;

// The digit value of every byte, looked up at once: 0-15 for a digit in either case, kNotADigit
// for any other byte, and 0 for the zero byte, where a text ends (nothing is there).
constexpr std::array<signed char, 256> MakeDigitTable() {
  std::array<signed char, 256> table{};
  for (std::size_t b = 1; b < table.size(); ++b) {
    const std::size_t index = kHexDigits.find(AsciiUpper(static_cast<char>(b)));
    table[b] = static_cast<signed char>(index == std::string_view::npos ? kNotADigit
                                                                        : static_cast<int>(index));
  }
  return table;
}

constexpr std::array<signed char, 256> kDigitValue = MakeDigitTable();

// The digit value of the byte at 0-based `offset`; 0 past the end of the text.
int DigitAt(std::string_view text, std::size_t offset) {
  return offset < text.size() ? kDigitValue[static_cast<unsigned char>(text[offset])] : 0;
}

}  // namespace

int HexDigitValue(std::string_view text, std::size_t& position) {
  ++position;
  return position == 0 ? 0 : DigitAt(text, position - 1);
}

std::string UrlDecode(std::string_view text, DecodeAs as) {
  text = text.substr(0, text.find('\0'));  // a zero byte ends the text
  // Every decoded byte stands for at least one input byte, so the result fits in the input's size.
  std::string decoded(text.size(), '\0');
  char* out = decoded.data();
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != kEscape) {
      // Plain bytes are copied as they are, eight at a time while no "%" is among them. The
      // result is never longer than the input, so a whole word fits where the run goes.
      while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (HasEscape(word)) break;
        std::memcpy(out, &word, 8);
        out += 8;
        i += 8;
      }
      while (i < text.size() && text[i] != kEscape) *out++ = text[i++];
      continue;
    }
    // The two bytes after "%" are its digits, consumed whatever they are. Invalid digits give
    // negative sums, of which the low eight bits are the byte ('%G1' is 0xE1).
    const int high = DigitAt(text, i + 1);
    const int low = DigitAt(text, i + 2);
    const auto byte = static_cast<char>(static_cast<unsigned>(16 * high + low) & 0xFFu);
    if (byte != '\0') *out++ = byte;  // a decoded zero cannot be held by a text: dropped
    i += 3;
  }
  decoded.resize(static_cast<std::size_t>(out - decoded.data()));
  // ASCII reads the same in UTF-8 and code page 936: most messages need no conversion.
  if (as == DecodeAs::kUtf8ToGbk && AsciiPrefix(decoded) != decoded.size()) {
    return Utf8ToGbk(decoded);
  }
  return decoded;
}

}  // namespace quillmere

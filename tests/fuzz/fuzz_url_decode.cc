// UrlDecode and the code page conversions on arbitrary bytes. Checked: decoding gives what a plain
// byte-at-a-time decoder gives; no result holds a zero byte or unit; decoding never grows a text
// (and the GBK step never grows what it converts); percent-encoding any bytes and decoding them
// gives the bytes back (less zero bytes); UTF-8 to GBK in one pass equals the way through UTF-16;
// and each conversion followed by its inverse reaches a text that the same round trip leaves
// unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "text/codepage.h"
#include "text/url_decode.h"

namespace {

using quillmere::DecodeAs;
using quillmere::kCodePageGbk;
using quillmere::kCodePageUtf8;

bool HasZero(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

bool HasZero(std::u16string_view s) {
  return s.find(u'\0') != std::u16string_view::npos;
}

std::string PercentEncodeAll(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Percent-decoding one byte at a time, the obvious way, to check the fast decoder against.
std::string DecodeByteByByte(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::string out;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (text[i - 1] != '%') {
      out += text[i - 1];
      continue;
    }
    const int high = quillmere::HexDigitValue(text, i);
    const int low = quillmere::HexDigitValue(text, i);
    const char byte = static_cast<char>((16 * high + low) & 0xFF);
    if (byte != '\0') out += byte;
  }
  return out;
}

std::string WithoutZeros(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\0') out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view text = input.substr(0, input.find('\0'));  // where a text ends

  // Decoding as raw bytes.
  const std::string raw = UrlDecode(input);
  FUZZ_CHECK(raw == DecodeByteByByte(input));
  FUZZ_CHECK(!HasZero(raw));
  FUZZ_CHECK(raw.size() <= text.size());
  FUZZ_CHECK(UrlDecode(PercentEncodeAll(input)) == WithoutZeros(input));
  FUZZ_CHECK(UrlDecode(PercentEncodeAll(raw)) == raw);

  // Decoding to GBK: the raw bytes read as UTF-8.
  const std::string gbk = UrlDecode(input, DecodeAs::kUtf8ToGbk);
  FUZZ_CHECK(!HasZero(gbk));
  FUZZ_CHECK(gbk == Utf8ToGbk(raw));
  FUZZ_CHECK(gbk.size() <= raw.size());

  // UTF-8 to GBK directly and through UTF-16.
  const std::u16string units = MultiByteToUtf16(input, kCodePageUtf8);
  FUZZ_CHECK(!HasZero(units));
  FUZZ_CHECK(units.size() <= text.size());
  const std::string via_units = Utf16ToMultiByte(units, kCodePageGbk);
  FUZZ_CHECK(Utf8ToGbk(input) == via_units);
  FUZZ_CHECK(Utf16ToMultiByte(units, 0) == via_units);

  // UTF-8 through UTF-16 and back: valid UTF-8 (each unreadable sequence made U+FFFD) that the
  // same round trip keeps as it is.
  const std::string utf8 = Utf16ToMultiByte(units, kCodePageUtf8);
  FUZZ_CHECK(!HasZero(utf8));
  FUZZ_CHECK(MultiByteToUtf16(utf8, kCodePageUtf8) == units);
  FUZZ_CHECK(Utf16ToMultiByte(MultiByteToUtf16(utf8, kCodePageUtf8), kCodePageUtf8) == utf8);

  // GBK to UTF-8 and back: a GBK text that the same round trip keeps as it is.
  const std::string shown = GbkToUtf8(input);
  FUZZ_CHECK(!HasZero(shown));
  const std::string gbk_again = Utf8ToGbk(shown);
  FUZZ_CHECK(!HasZero(gbk_again));
  FUZZ_CHECK(Utf8ToGbk(GbkToUtf8(gbk_again)) == gbk_again);
  FUZZ_CHECK(GbkToUtf8(gbk_again) == shown);
  FUZZ_CHECK(MultiByteToUtf16(input, kCodePageGbk) == MultiByteToUtf16(shown, kCodePageUtf8));

  // Arbitrary UTF-16 units (pairs of input bytes) to GBK and UTF-8.
  std::u16string any_units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t u = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (u == 0) break;
    any_units += u;
  }
  const std::string any_gbk = Utf16ToMultiByte(any_units, kCodePageGbk);
  const std::string any_utf8 = Utf16ToMultiByte(any_units, kCodePageUtf8);
  FUZZ_CHECK(!HasZero(any_gbk) && !HasZero(any_utf8));
  FUZZ_CHECK(any_gbk.size() <= 2 * any_units.size());
  FUZZ_CHECK(any_utf8.size() <= 3 * any_units.size());
  FUZZ_CHECK(Utf8ToGbk(any_utf8) == any_gbk);
  return 0;
}

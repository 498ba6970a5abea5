/*
 * Checks the ASCII helpers byte by byte: case folding changes only the 26 letters in each
 * direction, the case-insensitive comparisons fold ASCII only, and AsciiPrefix counts the bytes
 * before the first one above 0x7F.
 */
#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

TEST(AsciiCase, OnlyLettersFold) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    // A letter's two forms differ by 32, so 'A' (65) must give 'a' (97). Every other byte comes
    // back unchanged, including those above 0x7F.
    EXPECT_EQ(AsciiLower(c), upper ? static_cast<char>(b + 32) : c) << "byte " << b;
    EXPECT_EQ(AsciiUpper(c), lower ? static_cast<char>(b - 32) : c) << "byte " << b;
  }
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("[", "{")) << "0x5B and 0x7B differ by case bit only";
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC4", "\xE4")) << "bytes above 0x7F never fold";
  EXPECT_FALSE(EqualsIgnoreAsciiCase("ab", "abc"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("HTTPS://host", "https://"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase("http", "https://"));
}

TEST(AsciiPrefix, EndsAtTheFirstHighByteWhereverItIs) {
  // The scan goes a word at a time: a high byte at every offset of the first two words and after.
  const std::string ascii(20, 'a');
  EXPECT_EQ(AsciiPrefix(""), 0u);
  for (std::size_t size = 0; size <= ascii.size(); ++size) {
    EXPECT_EQ(AsciiPrefix(ascii.substr(0, size)), size) << "all ASCII, size " << size;
  }
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string text = ascii;
    // 0x80 and 0xFF are the lowest and highest high bytes, so both ends of that range must stop
    // the prefix at the same offset.
    text[at] = '\x80';
    EXPECT_EQ(AsciiPrefix(text), at) << "0x80 at " << at;
    text[at] = '\xFF';
    EXPECT_EQ(AsciiPrefix(text), at) << "0xFF at " << at;
  }
  EXPECT_EQ(AsciiPrefix(std::string_view("a\0b", 3)), 3u) << "a zero byte is ASCII";
}

}  // namespace
}  // namespace quillmere

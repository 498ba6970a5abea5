#include "text/ascii.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(AsciiCase, OnlyLettersFold) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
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

}  // namespace
}  // namespace quillmere

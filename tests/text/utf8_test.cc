/*
 * Tests the UTF-8 checks. IsUtf8 must reject overlong forms, surrogates, values above U+10FFFF,
 * and cut or stray bytes. The cut-length helpers return the longest prefix within a byte limit
 * that ends on a whole UTF-8 or GBK character.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere {
namespace {

TEST(IsUtf8, TakesWellFormedTextOnly) {
  struct Case {
    std::string text;
    bool utf8;
    const char* why;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"plain ASCII beyond one word", true, "ASCII"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", true, "你好"},
      {"\xF0\x9F\x98\x80 smile", true, "an emoji, four bytes"},
      {"\xC4\xE3\xBA\xC3", false, "你好 in GBK"},
      {"abc\xE4\xBD", false, "a character cut short at the end"},
      {"\xC0\xAF", false, "overlong"},
      {"\xED\xA0\x80", false, "a surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"12345678\x80", false, "a lone continuation byte after a whole word"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUtf8(c.text), c.utf8) << c.why;
}

TEST(CutLength, NeverEndsInsideACharacter) {
  const std::string utf8 = "a\xE4\xBD\xA0\xF0\x9F\x98\x80";  // a, 你, an emoji
  // Each entry is the expected cut for a limit equal to its index. With a limit of 3 only 'a'
  // fits, since the three-byte character would end at offset 4.
  const std::size_t utf8Cuts[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 8};
  for (std::size_t max = 0; max < std::size(utf8Cuts); ++max) {
    EXPECT_EQ(Utf8CutLength(utf8, max), utf8Cuts[max]) << "UTF-8, at most " << max;
  }
  // a, 你 in GBK, "\x81@" (a lead byte takes the ASCII byte after it), b
  const std::string gbk = "a\xC4\xE3\x81@b";
  // With a limit of 4 the cut is 3: the lead byte 0x81 at offset 3 pairs with the '@' after it, so
  // that pair only ends at 5.
  const std::size_t gbkCuts[] = {0, 1, 1, 3, 3, 5, 6, 6};
  for (std::size_t max = 0; max < std::size(gbkCuts); ++max) {
    EXPECT_EQ(GbkCutLength(gbk, max), gbkCuts[max]) << "GBK, at most " << max;
  }
  EXPECT_EQ(Utf8CharacterCount(utf8), 3u);
  EXPECT_EQ(Utf8CharacterCount(""), 0u);
}

}  // namespace
}  // namespace quillmere

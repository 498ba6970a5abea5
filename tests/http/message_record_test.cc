#include "http/message_record.h"

#include <gtest/gtest.h>

#include <string>

#include "text/codepage.h"

namespace quillmere {
namespace {

constexpr std::size_t kMax = kMaxRecordedMessageBytes;

// A message longer than the record holds keeps its start, cut on a character boundary, and its
// whole size; a short one is kept whole.
TEST(SetMessageTexts, KeepsAtMostTheStartOnACharacterBoundary) {
  struct Case {
    std::string decoded;
    std::string gbk;
    std::size_t textSize;
    std::size_t gbkSize;
    std::uint64_t size;
    bool truncated;
    const char* why;
  };
  const std::string ni = "\xE4\xBD\xA0";  // 你: three bytes of UTF-8, two of GBK
  std::string chinese;
  for (std::size_t i = 0; i < kMax / 2 + 10; ++i) chinese += ni;  // GBK: 1 MiB and 20 bytes
  const std::string chineseGbk = Utf8ToGbk(chinese);
  const std::string ascii(kMax + 5, 'a');
  // 你 as GBK bytes: not UTF-8, so the text comes from the GBK text, which reads "你" each time.
  const std::string gbkBytes = chineseGbk;
  const Case cases[] = {
      {"short", "short", 5, 5, 5, false, "kept whole"},
      {ascii.substr(0, kMax), ascii.substr(0, kMax), kMax, kMax, kMax, false, "exactly 1 MiB"},
      {ascii, ascii, kMax, kMax, kMax + 5, true, "ASCII, cut at 1 MiB"},
      {chinese, chineseGbk, kMax - 1, kMax, chinese.size(), true,
       "UTF-8 cut before the character that would cross 1 MiB"},
      {gbkBytes, gbkBytes, kMax - 1, kMax, chinese.size(), true,
       "not UTF-8: the GBK text in UTF-8, measured whole"},
  };
  for (const Case& c : cases) {
    ReceivedMessage record;
    SetMessageTexts(record, c.decoded, c.gbk);
    EXPECT_EQ(record.text.size(), c.textSize) << c.why;
    EXPECT_EQ(record.gbk.size(), c.gbkSize) << c.why;
    EXPECT_EQ(record.size, c.size) << c.why;
    EXPECT_EQ(record.truncated, c.truncated) << c.why;
    EXPECT_EQ(record.text, GbkToUtf8(record.gbk).substr(0, record.text.size()))
        << c.why << ": the text and the GBK bytes start alike";
  }
}

}  // namespace
}  // namespace quillmere

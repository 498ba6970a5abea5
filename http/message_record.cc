#include "http/message_record.h"

#include <string>

#include "text/codepage.h"
#include "text/utf8.h"

namespace quillmere {
namespace {

// Code page 936 text converted a piece at a time when its UTF-8 size is measured, so a long
// message is never converted whole.
constexpr std::size_t kMeasurePiece = std::size_t{64} << 10;

// The size of GbkToUtf8(gbk), converting at most kMeasurePiece bytes at a time. The pieces end
// on character boundaries, where the converter's reading of the whole text also steps.
std::uint64_t Utf8SizeOfGbk(std::string_view gbk) {
  std::uint64_t size = 0;
  while (!gbk.empty()) {
    std::size_t piece = GbkCutLength(gbk, kMeasurePiece);
    if (piece == 0) piece = gbk.size();  // cannot happen for a piece of two bytes or more
    size += GbkToUtf8(gbk.substr(0, piece)).size();
    gbk.remove_prefix(piece);
  }
  return size;
}

}  // namespace

void SetMessageTexts(ReceivedMessage& record, std::string_view decoded, std::string_view gbk) {
  const std::size_t gbkCut = GbkCutLength(gbk, kMaxRecordedMessageBytes);
  if (IsUtf8(decoded)) {
    record.text.assign(decoded.substr(0, Utf8CutLength(decoded, kMaxRecordedMessageBytes)));
    record.size = decoded.size();
  } else {
    // Converted from the start of the GBK text only: every GBK byte gives at least one byte of
    // UTF-8, so that start gives as much of the text as the record holds.
    std::string utf8 = GbkToUtf8(gbk.substr(0, gbkCut));
    record.size = gbkCut == gbk.size() ? utf8.size() : Utf8SizeOfGbk(gbk);
    utf8.resize(Utf8CutLength(utf8, kMaxRecordedMessageBytes));
    record.text = std::move(utf8);
  }
  record.gbk.assign(gbk.substr(0, gbkCut));
  record.truncated = record.text.size() < record.size || gbkCut < gbk.size();
}

}  // namespace quillmere

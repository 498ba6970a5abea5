// The texts of a received-message record (output/received_message.h), made from a message as the
// request worker decodes it, at most kMaxRecordedMessageBytes of each.
#ifndef QUILLMERE_HTTP_MESSAGE_RECORD_H
#define QUILLMERE_HTTP_MESSAGE_RECORD_H

#include <string_view>

#include "output/received_message.h"

namespace quillmere {

/// Sets `record.text`, `gbk`, `truncated` and `size` for a message whose percent-decoded bytes
/// are `decoded` and whose code page 936 text, as shown and logged, is `gbk` (the two may be the
/// same bytes for an ASCII message). The text is `decoded` when that is valid UTF-8, so
/// characters GBK cannot hold survive; else `gbk` converted to UTF-8. Each is cut to its first
/// kMaxRecordedMessageBytes on a character boundary, `size` being the whole text's size; only
/// those starts are copied, however long the message, though an invalid `decoded` is read whole
/// to measure its UTF-8 size. Pure; safe on any thread.
void SetMessageTexts(ReceivedMessage& record, std::string_view decoded, std::string_view gbk);

}  // namespace quillmere

#endif  // QUILLMERE_HTTP_MESSAGE_RECORD_H

// UTF-8 and code page 936 texts measured and cut on character boundaries, for the message
// history, which keeps the start of a long message and searches by characters.
// Pure; safe on any thread.
#ifndef QUILLMERE_TEXT_UTF8_H
#define QUILLMERE_TEXT_UTF8_H

#include <cstddef>
#include <string_view>

namespace quillmere {

/// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
/// U+10FFFF). ASCII runs are passed eight bytes at a time. IsUtf8("\xE4\xBD\xA0") is true,
/// IsUtf8("\xC4\xE3") (你 in GBK) is false.
bool IsUtf8(std::string_view text);

/// The length of the longest start of the UTF-8 `text` that has at most `maxBytes` bytes and
/// does not end inside a character (its next byte is not a continuation byte).
/// Utf8CutLength("a\xE4\xBD\xA0", 3) == 1.
std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes);

/// The same for code page 936 text, read from its start: a lead byte (0x81 to 0xFE) and the
/// byte after it stay together. GbkCutLength("a\xC4\xE3", 2) == 1.
std::size_t GbkCutLength(std::string_view gbk, std::size_t maxBytes);

/// The number of characters of the UTF-8 `text` (its bytes that are not continuation bytes).
/// Utf8CharacterCount("a\xE4\xBD\xA0") == 2.
std::size_t Utf8CharacterCount(std::string_view text);

}  // namespace quillmere

#endif  // QUILLMERE_TEXT_UTF8_H

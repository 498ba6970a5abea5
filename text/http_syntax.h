// The byte rules of HTTP header fields (RFC 9110): which texts may stand as a header name and
// which as a header value or reason phrase. A response built from texts that pass both has
// exactly the header lines its caller gave, whatever reads it. Pure; safe on any thread.
#ifndef QUILLMERE_TEXT_HTTP_SYNTAX_H
#define QUILLMERE_TEXT_HTTP_SYNTAX_H

#include <array>
#include <cstddef>
#include <string_view>

namespace quillmere {

namespace http_syntax_detail {
constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}
inline constexpr std::array<bool, 256> kTokenByte = MakeTokenTable();
}  // namespace http_syntax_detail

/// True when `c` may stand in an HTTP token: an ASCII letter or digit or one of
/// ! # $ % & ' * + - . ^ _ ` | ~. IsHttpTokenByte('-') is true; IsHttpTokenByte(' ') is false.
constexpr bool IsHttpTokenByte(char c) {
  return http_syntax_detail::kTokenByte[static_cast<unsigned char>(c)];
}

/// True when `name` is an HTTP token: one or more ASCII letters, digits or any of
/// ! # $ % & ' * + - . ^ _ ` | ~. No blank, colon, control or zero byte, nothing above 0x7F.
/// IsHttpToken("Content-Length") is true; IsHttpToken("Content-Length ") and IsHttpToken("")
/// are false.
bool IsHttpToken(std::string_view name);

/// True when every byte of `text` is a visible ASCII character (0x21-0x7E), a blank, a tab or a
/// byte from 0x80 to 0xFF (code page 936 text is allowed as is). The empty text passes. CR, LF,
/// the zero byte, DEL and the other control bytes fail.
/// IsHttpFieldText("text/plain; a=\"b c\"") is true; IsHttpFieldText("a\r\nB: c") is false.
bool IsHttpFieldText(std::string_view text);

/// `text` without the blanks and tabs at its ends (HTTP's optional white space).
/// TrimOws(" \tgzip ") is "gzip".
constexpr std::string_view TrimOws(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

/// The first element of a header value's list, whose elements `separator` divides (`,` between
/// transfer codings, `;` between cookies), trimmed by TrimOws; `rest` loses it and its separator.
/// With rest "a=1; b=2": "a=1", then rest " b=2". An empty element gives "".
constexpr std::string_view CutListElement(std::string_view& rest, char separator) {
  const std::size_t at = rest.find(separator);
  const std::string_view element = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return TrimOws(element);
}

}  // namespace quillmere

#endif  // QUILLMERE_TEXT_HTTP_SYNTAX_H

/*
 * Checks header names against the token byte table and header values against the field-text rule,
 * failing at the first bad byte.
 */
#include "text/http_syntax.h"

#include <string_view>

namespace quillmere {
namespace {

constexpr bool IsFieldTextByte(unsigned char c) {
  // Bytes 0x80 to 0xFF pass through the c >= 0x21 test.
  return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7F);
}

}  // namespace

bool IsHttpToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsHttpTokenByte(c)) return false;
  }
  return true;
}

bool IsHttpFieldText(std::string_view text) {
  for (char c : text) {
    if (!IsFieldTextByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace quillmere

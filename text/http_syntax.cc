#include "text/http_syntax.h"

#include <array>
#include <string_view>

namespace quillmere {
namespace {

constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";

constexpr std::array<bool, 256> MakeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (char c : kTokenMarks) table[static_cast<unsigned char>(c)] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenByte = MakeTokenTable();

constexpr bool IsFieldTextByte(unsigned char c) {
  return c == ' ' || c == '\t' || (c >= 0x21 && c != 0x7F);
}

}  // namespace

bool IsHttpToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenByte[static_cast<unsigned char>(c)]) return false;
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

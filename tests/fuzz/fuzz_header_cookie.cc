// The header and cookie helpers of web/header_cookie.h on arbitrary texts. Checked: header names
// and values are trimmed pieces of their line; rewriting header names keeps exactly the lines
// with a colon, changes only the case of their names and is idempotent; Base64 decodes back to
// its input; duplicate removal keeps one of each piece; merged cookies hold only
// items of the two texts, every new item that is not a deletion, no deletion and no duplicate.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_check.h"
#include "text/ascii.h"
#include "text/text_rules.h"
#include "web/header_cookie.h"

namespace {

using namespace quillmere;

std::string Base64Decode(std::string_view text) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned group = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const size_t value = kAlphabet.find(c);
    FUZZ_CHECK(value != std::string_view::npos);
    group = group << 6 | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(group >> bits & 0xFF);
    }
  }
  return out;
}

bool IsPiece(std::string_view piece, std::string_view whole) {
  return whole.find(piece) != std::string_view::npos;
}

// True when every piece of `text` split at `separator` ends with a whole character. A piece
// that ends in a lone lead byte would swallow the first byte of a separator joined after it, and
// the join would no longer split back into the same pieces.
bool SplitsCleanly(std::string_view text, std::string_view separator) {
  for (const std::string& piece : SplitText(text, separator)) {
    for (size_t i = 0; i < piece.size(); ++i) {
      if (static_cast<unsigned char>(piece[i]) < 0x80) continue;
      if (++i == piece.size()) return false;
    }
  }
  return true;
}

// The pieces of `text` at `separator`, with the empty piece after a separator that ends the text,
// which SplitText leaves out.
std::vector<std::string> Pieces(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces = SplitText(text, separator);
  const size_t end = text.size() - separator.size() + 1;
  if (text.size() > separator.size() && FindLastText(text, separator) == static_cast<int>(end)) {
    pieces.emplace_back();
  }
  return pieces;
}

void CheckHeaderLine(std::string_view line) {
  const std::string name = HeaderName(line);
  const std::string value = HeaderValue(line);
  if (FindText(line, ":") == 0) {
    FUZZ_CHECK(name.empty() && value.empty());
    return;
  }
  FUZZ_CHECK(IsPiece(name, line) && IsPiece(value, line));
  // Trimmed: no space character is left at either end (0x20 after a lead byte is no space).
  FUZZ_CHECK(TrimSpaces(name) == name && TrimSpaces(value) == value);
  FUZZ_CHECK(FindText(name, ":") == 0);
  FUZZ_CHECK(TextBeforeMarker(line, ":").size() < line.size());
}

void CheckNormalize(std::string_view block) {
  const std::string out = NormalizeHeaderNames(block);
  FUZZ_CHECK(out.size() <= block.size());
  std::string kept;
  for (const std::string& line : SplitText(block, "\r\n")) {
    if (FindText(line, ":") == 0) continue;
    if (!kept.empty()) kept += "\r\n";
    kept += line;
  }
  FUZZ_CHECK(EqualsIgnoreAsciiCase(out, kept));
  FUZZ_CHECK(NormalizeHeaderNames(out) == out);
  const std::string first = CapitalizeFirst(block);
  FUZZ_CHECK(EqualsIgnoreAsciiCase(first, block));
  FUZZ_CHECK(first.empty() || first[0] == AsciiUpper(block[0]));
}

void CheckDuplicates(std::string_view text, std::string_view separator) {
  const std::string out = RemoveDuplicateItems(text, separator);
  FUZZ_CHECK(out.size() <= text.size() + separator.size());
  if (!SplitsCleanly(text, separator)) return;
  const std::vector<std::string> pieces = Pieces(out, separator);
  const std::set<std::string> distinct(pieces.begin(), pieces.end());
  FUZZ_CHECK(distinct.size() == pieces.size());
  for (const std::string& piece : SplitText(text, separator)) {
    if (piece.empty() && out.empty()) continue;  // the empty text is no piece
    FUZZ_CHECK(distinct.count(piece) == 1);
  }
}

void CheckMerge(const std::string& old_text, const std::string& new_text) {
  std::string old_cookies = old_text;
  std::string new_cookies = new_text;
  const std::string merged = MergeCookies(old_cookies, new_cookies);
  FUZZ_CHECK(old_cookies == merged);
  FUZZ_CHECK(new_cookies == RemoveAllSpaces(new_text));
  const std::string old_clean = RemoveAllSpaces(old_text);
  if (!SplitsCleanly(old_clean, ";") || !SplitsCleanly(new_cookies, ";")) return;

  const std::vector<std::string> new_list = SplitText(new_cookies, ";");
  const std::set<std::string> new_items(new_list.begin(), new_list.end());
  const std::vector<std::string> old_list = SplitText(old_clean, ";");
  const std::set<std::string> old_items(old_list.begin(), old_list.end());
  std::set<std::string> new_names;
  for (const std::string& item : new_list) new_names.insert(CookieName(item));
  const std::vector<std::string> list = Pieces(merged, "; ");
  const std::set<std::string> items(list.begin(), list.end());
  FUZZ_CHECK(items.size() == list.size());
  for (const std::string& item : list) {
    FUZZ_CHECK(new_items.count(item) == 1 || old_items.count(item) == 1);
    FUZZ_CHECK(RightBytes(item, 8) != "=deleted");
    // An old item stays only when no new item has its name.
    if (new_items.count(item) == 0) FUZZ_CHECK(new_names.count(CookieName(item)) == 0);
  }
  for (const std::string& item : new_list) {
    // (An empty item that ends up last leaves only a trailing separator, which is dropped.)
    if (RightBytes(item, 8) != "=deleted" && !item.empty()) {
      FUZZ_CHECK(items.count(item) == 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(256);
  const std::string b = in.ConsumeRemainingBytesAsString();

  CheckHeaderLine(a);
  CheckNormalize(b);
  const std::string encoded = Base64Encode(b);
  FUZZ_CHECK(encoded.size() == (b.size() + 2) / 3 * 4);
  FUZZ_CHECK(Base64Decode(encoded) == b);
  CheckDuplicates(b, "; ");
  CheckDuplicates(b, ";");
  CheckMerge(a, b);
  return 0;
}

// TextAfterLast, TextBetween and the searches under them on arbitrary code page 936 texts and
// markers. Checked: FindText finds only real matches on character boundaries and FindLastText
// finds the last of them; TextAfterLast gives a tail of the text that follows the separator, with
// no further separator in it; TextBetween gives a piece of the text that stands between the two
// markers, with no closing marker inside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"
#include "text/ascii.h"
#include "text/text_rules.h"
#include "text/text_slice.h"

namespace {

using quillmere::Case;

bool Same(std::string_view a, std::string_view b, Case letters) {
  return letters == Case::kExact ? a == b : quillmere::EqualsIgnoreAsciiCase(a, b);
}

bool IsAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Offsets (from 0) where a character starts, under the code page 936 rule of text_rules.h.
std::string Boundaries(std::string_view text) {
  std::string starts(text.size(), '\0');
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      starts[i] = 1;
      ++i;
    } else if (i + 1 < text.size()) {
      starts[i] = 1;
      i += 2;
    } else {
      break;  // a lead byte at the end starts no character
    }
  }
  return starts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  FuzzedDataProvider in(data, size);
  const Case letters = in.ConsumeBool() ? Case::kIgnoreAscii : Case::kExact;
  const std::string a = in.ConsumeRandomLengthString(16);
  const std::string b = in.ConsumeRandomLengthString(16);
  const std::optional<int> start =
      in.ConsumeBool() ? std::optional<int>(in.ConsumeIntegralInRange(-2, 300)) : std::nullopt;
  const std::string text = in.ConsumeRemainingBytesAsString();
  const std::string starts = Boundaries(text);

  // Every match FindText reports, in order; the last is FindLastText's.
  int last = 0;
  for (int from = 1; !a.empty();) {
    const int found = FindText(text, a, from, letters);
    if (found == 0) break;
    FUZZ_CHECK(found >= from && static_cast<size_t>(found) <= text.size());
    FUZZ_CHECK(starts[found - 1] == 1);
    FUZZ_CHECK(Same(std::string_view(text).substr(found - 1, a.size()), a, letters));
    FUZZ_CHECK(found - 1 + a.size() <= text.size());
    last = found;
    from = found + 1;
  }
  if (!a.empty()) FUZZ_CHECK(FindLastText(text, a, letters) == last);
  FUZZ_CHECK(ContainsText(text, a, letters) == (FindText(text, a, 1, letters) != 0));

  // TextAfterLast: a tail of the text, right after a separator.
  const std::string after = TextAfterLast(text, a, start, letters);
  FUZZ_CHECK(after.size() <= text.size());
  FUZZ_CHECK(std::string_view(text).substr(text.size() - after.size()) == after);
  if (!after.empty()) {
    FUZZ_CHECK(text.size() >= after.size() + a.size());
    const size_t separator_at = text.size() - after.size() - a.size();
    FUZZ_CHECK(Same(std::string_view(text).substr(separator_at, a.size()), a, letters));
    FUZZ_CHECK(a.empty() || starts[separator_at] == 1);
    // With the whole text searched and an ASCII separator, no separator follows the one found.
    if (!start && !a.empty() && IsAscii(a)) FUZZ_CHECK(FindText(after, a, 1, letters) == 0);
  }

  // TextBetween: a piece of the text between the markers (without quote placeholders, which
  // stand for a double quote).
  const std::string between = TextBetween(text, a, b, start, letters);
  FUZZ_CHECK(between.size() <= text.size());
  if (!between.empty() && a.find('#') == std::string::npos && b.find('#') == std::string::npos) {
    const int opened = FindText(text, a, start.value_or(1), letters);
    FUZZ_CHECK(opened != 0);
    const size_t content = static_cast<size_t>(opened) - 1 + a.size();
    FUZZ_CHECK(std::string_view(text).substr(content, between.size()) == between);
    const size_t close_at = content + between.size();
    FUZZ_CHECK(Same(std::string_view(text).substr(close_at, b.size()), b, letters));
    FUZZ_CHECK(b.empty() || starts[close_at] == 1);
    FUZZ_CHECK(FindText(text, b, static_cast<int>(content) + 1, letters) ==
               static_cast<int>(close_at) + 1);
  }
  return 0;
}

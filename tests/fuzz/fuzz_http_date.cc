// ParseHttpDate on arbitrary texts. Checked: the result is a valid calendar time in the value's
// range; blanks in front and the case of letters change nothing; and the result written in each
// of the three HTTP forms reads back as the same time (the two-digit year of the obsolete form
// only within 1970-2069).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "runlog/date_time.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Format(const char* pattern, const quillmere::SystemTime& t, int year) {
  char text[80];
  const char* day = kDays[t.dayOfWeek % 7];
  const char* month = kMonths[(t.month - 1) % 12];
  if (pattern[0] == 'I') {  // IMF-fixdate
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", day, t.day, month, year,
                  t.hour, t.minute, t.second);
  } else if (pattern[0] == 'R') {  // RFC 850
    std::snprintf(text, sizeof text, "%sday, %02d-%s-%02d %02d:%02d:%02d GMT", day, t.day, month,
                  year % 100, t.hour, t.minute, t.second);
  } else {  // asctime
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %04d", day, month, t.day, t.hour,
                  t.minute, t.second, year);
  }
  return text;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quillmere::DateTime;
  using quillmere::ParseHttpDate;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const DateTime parsed = ParseHttpDate(text);
  const quillmere::SystemTime t = parsed.Fields();
  FUZZ_CHECK(t.year >= 100 && t.year <= 9999);
  FUZZ_CHECK(t.month >= 1 && t.month <= 12);
  FUZZ_CHECK(t.day >= 1 && t.day <= 31);
  FUZZ_CHECK(t.hour <= 23 && t.minute <= 59 && t.second <= 59);
  FUZZ_CHECK(t.dayOfWeek <= 6 && t.milliseconds == 0);
  FUZZ_CHECK(DateTime::FromFields(t.year, t.month, t.day, t.hour, t.minute, t.second) == parsed);

  FUZZ_CHECK(ParseHttpDate(" \t" + std::string(text)) == parsed);
  FUZZ_CHECK(ParseHttpDate(Upper(text)) == parsed);

  FUZZ_CHECK(ParseHttpDate(Format("IMF", t, t.year)) == parsed);
  FUZZ_CHECK(ParseHttpDate(Format("asctime", t, t.year)) == parsed);
  if (t.year >= 1970 && t.year <= 2069) {
    FUZZ_CHECK(ParseHttpDate(Format("RFC 850", t, t.year)) == parsed);
  }
  return 0;
}

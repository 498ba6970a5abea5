// The Prometheus text format as MetricsText writes it: the lines of a family, escaping, numbers
// and histograms.
#include "metrics/text_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace quillmere {
namespace {

TEST(MetricsText, FamiliesSamplesAndEscaping) {
  MetricsText page;
  // Help text escapes backslash and newline but leaves quotes, as the connections help line shows.
  page.Family("quillmere_refused_total", "counter", "Refused, by cause.\nA \\ stays.");
  page.Sample("quillmere_refused_total", {{"cause", "token"}}, std::uint64_t{1});
  // Label values escape quote, backslash and newline; labels are joined by a comma with no space,
  // an empty value still prints, and the largest uint64 is written in full.
  page.Sample("quillmere_refused_total", {{"cause", "a\"b\\c\nd"}, {"x", ""}},
              std::uint64_t{18446744073709551615u});
  page.Family("quillmere_connections_open", "gauge", "Open \"connections\".");
  // An empty label list writes the bare name with no braces.
  page.Sample("quillmere_connections_open", {}, std::uint64_t{4});
  EXPECT_EQ(page.text(),
            "# HELP quillmere_refused_total Refused, by cause.\\nA \\\\ stays.\n"
            "# TYPE quillmere_refused_total counter\n"
            "quillmere_refused_total{cause=\"token\"} 1\n"
            "quillmere_refused_total{cause=\"a\\\"b\\\\c\\nd\",x=\"\"} 18446744073709551615\n"
            "# HELP quillmere_connections_open Open \"connections\".\n"
            "# TYPE quillmere_connections_open gauge\n"
            "quillmere_connections_open 4\n");
}

TEST(MetricsText, NumbersAreTheShortestThatReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  // Each value prints in the shortest form that reads back: 10 without a fraction, 1e-7 in
  // exponent form with a two-digit exponent, and infinities and NaN as +Inf, -Inf and NaN.
  const Case cases[] = {{0.005, "0.005"},
                        {0.1, "0.1"},
                        {2.5, "2.5"},
                        {10, "10"},
                        {0, "0"},
                        {1e-7, "1e-07"},
                        {0.123456, "0.123456"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"},
                        {std::nan(""), "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(MetricsText::Number(c.value), c.text) << c.text;
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndInInfCountAndSum) {
  const std::array<double, 3> bounds = {0.005, 0.25, 2.5};
  // Per-bucket counts are written as running sums: 2, 2+0=2, 2+0+3=5, then 5+1=6 for +Inf. The
  // count line repeats that total, and the sum is printed with Number.
  const std::array<std::uint64_t, 4> counts = {2, 0, 3, 1};  // each bucket alone
  MetricsText page;
  page.Histogram("quillmere_clock_request_seconds", "Clock requests.", bounds, counts, 7.25);
  EXPECT_EQ(page.text(),
            "# HELP quillmere_clock_request_seconds Clock requests.\n"
            "# TYPE quillmere_clock_request_seconds histogram\n"
            "quillmere_clock_request_seconds_bucket{le=\"0.005\"} 2\n"
            "quillmere_clock_request_seconds_bucket{le=\"0.25\"} 2\n"
            "quillmere_clock_request_seconds_bucket{le=\"2.5\"} 5\n"
            "quillmere_clock_request_seconds_bucket{le=\"+Inf\"} 6\n"
            "quillmere_clock_request_seconds_sum 7.25\n"
            "quillmere_clock_request_seconds_count 6\n");

  MetricsText empty;
  // All-zero counts still write every bucket, +Inf, sum and count line, each with 0.
  empty.Histogram("h", "Nothing yet.", bounds, std::array<std::uint64_t, 4>{}, 0);
  EXPECT_NE(empty.text().find("h_bucket{le=\"+Inf\"} 0\nh_sum 0\nh_count 0\n"), std::string::npos)
      << empty.text();
}

}  // namespace
}  // namespace quillmere

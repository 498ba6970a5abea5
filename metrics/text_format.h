// MetricsText: a page of metrics in Prometheus' text exposition format 0.0.4
// (Content-Type "text/plain; version=0.0.4; charset=utf-8").
//
// Each family starts with its "# HELP" and "# TYPE" lines, its samples follow, one a line:
//   # HELP quillmere_refused_total Requests and connections refused, by cause.
//   # TYPE quillmere_refused_total counter
//   quillmere_refused_total{cause="token"} 1
// Label values are escaped (\\, \", \n), help texts too (\\, \n). The caller keeps a family's
// samples together and names things as the format allows ([a-zA-Z_:][a-zA-Z0-9_:]*); a counter's
// name ends in "_total". Plain text building, no state beyond the page: one writer per thread.
#ifndef QUILLMERE_METRICS_TEXT_FORMAT_H
#define QUILLMERE_METRICS_TEXT_FORMAT_H

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere {

/// One label of a sample: its name and its value (UTF-8, written escaped).
using MetricLabel = std::pair<std::string_view, std::string_view>;

class MetricsText {
 public:
  /// The "# HELP" and "# TYPE" lines of a family; `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  /// One sample line: `name{labels} value` (no braces without labels).
  void Sample(std::string_view name, std::initializer_list<MetricLabel> labels,
              std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<MetricLabel> labels, double value);
  /// A whole histogram family: its HELP and TYPE lines, then `name_bucket{le="..."}` for each
  /// bound and "+Inf" with the cumulative counts, `name_sum` and `name_count`. `counts` holds
  /// the observations of each bucket alone, one more than `bounds` (the last: above every
  /// bound); `_count` is their total, so it always equals the "+Inf" bucket.
  void Histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

  /// A number as the format writes it: the shortest text that reads back the same
  /// ("0.005", "2.5", "10"), "+Inf", "-Inf" or "NaN".
  static std::string Number(double value);

 private:
  void Labels(std::initializer_list<MetricLabel> labels);

  std::string text_;
};

}  // namespace quillmere

#endif  // QUILLMERE_METRICS_TEXT_FORMAT_H

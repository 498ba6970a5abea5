/*
 * Builds a metrics page by appending text to one string, `text_`, which grows with each call and
 * is read back with text() or Take(). Family writes a family's two header lines. Each Sample
 * writes one line, sending its labels through Labels and its double values through Number.
 * Histogram combines these calls into a whole family of bucket, sum and count lines. Label values
 * and help texts pass through AppendEscaped before they reach the page.
 */
#include "metrics/text_format.h"

#include <charconv>
#include <cmath>

namespace quillmere {
namespace {

// Appends `text` with backslash and line feed escaped, and the double quote too when `quote`.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

std::string MetricsText::Number(double value) {
  // NaN is tested first because it is neither positive nor negative infinity; to_chars would write
  // "nan" and "inf", not the spellings the format uses.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // With no format argument, to_chars writes the shortest round-trip form, and 32 chars hold any
  // such double.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void MetricsText::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, /*quote=*/false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void MetricsText::Labels(std::initializer_list<MetricLabel> labels) {
  // With no labels nothing is written, so the line reads `name value`.
  if (labels.size() == 0) return;
  text_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) text_ += ',';
    first = false;
    // Only the value is escaped; the label name goes in as given.
    text_ += label;
    text_ += "=\"";
    AppendEscaped(text_, value, /*quote=*/true);
    text_ += '"';
  }
  text_ += '}';
}

void MetricsText::Sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         std::uint64_t value) {
  text_ += name;
  Labels(labels);
  text_ += ' ';
  text_ += std::to_string(value);
  text_ += '\n';
}

void MetricsText::Sample(std::string_view name, std::initializer_list<MetricLabel> labels,
                         double value) {
  text_ += name;
  Labels(labels);
  text_ += ' ';
  text_ += Number(value);
  text_ += '\n';
}

void MetricsText::Histogram(std::string_view name, std::string_view help,
                            std::span<const double> bounds, std::span<const std::uint64_t> counts,
                            double sum) {
  Family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    total += counts[i];
    // Example: bounds {0.1, 1}, counts {2, 3, 4} give le="0.1" 2, le="1" 5, then le="+Inf" 9 and
    // the loop stops; counts past index bounds.size() are not read.
    const std::string le = i < bounds.size() ? Number(bounds[i]) : "+Inf";
    Sample(bucket, {{"le", le}}, total);
    if (i >= bounds.size()) break;
  }
  // When counts has no entry above the last bound, the "+Inf" line is still written, with the
  // running total.
  if (counts.size() <= bounds.size()) Sample(bucket, {{"le", "+Inf"}}, total);
  Sample(std::string(name) + "_sum", {}, sum);
  Sample(std::string(name) + "_count", {}, total);
}

}  // namespace quillmere

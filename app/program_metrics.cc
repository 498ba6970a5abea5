/*
 * Renders the program's counters and the caller's readings as one Prometheus text page through
 * MetricsText, each family opened by Family and followed by its samples. Counts come from
 * ProgramCounters; open connections and the history's figures come from MetricsReadings. The page
 * is built fresh on each call and holds no state.
 */
#include "app/program_metrics.h"

#include <array>
#include <cstddef>

#include "metrics/text_format.h"

namespace quillmere {
namespace {

// Every refusal cause in the order it is sampled; each one gets a sample, even at zero.
constexpr std::array<RefusalCause, kRefusalCauseCount> kCauses = {
    RefusalCause::kAddress, RefusalCause::kToken, RefusalCause::kRate};

}  // namespace

std::string MetricsPage(const ProgramCounters& counters, const MetricsReadings& readings) {
  MetricsText page;

  page.Family("quillmere_messages_total", "counter",
              "GET and POST messages received and answered, by method and scheme.");
  // messages is indexed [post][https], so false, false is GET over http; the four samples appear
  // always.
  for (const bool post : {false, true}) {
    for (const bool https : {false, true}) {
      page.Sample("quillmere_messages_total",
                  {{"method", post ? "POST" : "GET"}, {"scheme", https ? "https" : "http"}},
                  counters.messages[post][https].value());
    }
  }

  page.Family("quillmere_refused_total", "counter",
              "Connections (allowlist) and requests (token, rate) refused, by cause.");
  for (const RefusalCause cause : kCauses) {
    page.Sample("quillmere_refused_total", {{"cause", RefusalCauseName(cause)}},
                counters.refused[static_cast<std::size_t>(cause)].value());
  }

  page.Family("quillmere_parse_errors_total", "counter",
              "Malformed requests, by the status they were answered with (none: not answered).");
  // Zero slots are skipped, so only statuses seen so far appear. ParseErrorStatus maps a slot to
  // its status, and 0, a request left unanswered, is labelled "none".
  for (std::size_t place = 0; place < counters.parseErrors.size(); ++place) {
    const std::uint64_t value = counters.parseErrors[place].value();
    if (value == 0) continue;
    const int status = ProgramCounters::ParseErrorStatus(place);
    page.Sample("quillmere_parse_errors_total",
                {{"status", status == 0 ? std::string("none") : std::to_string(status)}}, value);
  }

  page.Family("quillmere_connections_open", "gauge",
              "Connections open now on the message servers (HTTP and HTTPS).");
  page.Sample("quillmere_connections_open", {}, readings.connectionsOpen);

  // Both history families are left out entirely when the readings carry no history.
  if (readings.history) {
    page.Family("quillmere_history_records_written_total", "counter",
                "Messages committed to the history.");
    page.Sample("quillmere_history_records_written_total", {}, readings.history->written);
    page.Family("quillmere_history_records_dropped_total", "counter",
                "Messages the history lost: its queue was full or its file failed.");
    page.Sample("quillmere_history_records_dropped_total", {}, readings.history->dropped);
  }

  page.Family("quillmere_console_lines_dropped_total", "counter",
              "Lines dropped because standard output did not take them (headless).");
  page.Sample("quillmere_console_lines_dropped_total", {}, counters.consoleLinesDropped.value());

  page.Family("quillmere_runlog_lines_total", "counter",
              "Run-log lines stamped, by the clock that stamped them.");
  // runLogLines holds the local clock at index 0 and the network clock at index 1.
  page.Sample("quillmere_runlog_lines_total", {{"clock", "network"}},
              counters.runLogLines[1].value());
  page.Sample("quillmere_runlog_lines_total", {{"clock", "local"}},
              counters.runLogLines[0].value());

  // The bounds are kept in microseconds and given in seconds: 5000 becomes 0.005.
  std::array<double, kDurationBucketBoundsUs.size()> bounds{};
  for (std::size_t i = 0; i < bounds.size(); ++i) bounds[i] = kDurationBucketBoundsUs[i] / 1e6;
  // There is one more count than bounds: the last one is the bucket above the highest bound.
  std::array<std::uint64_t, kDurationBucketBoundsUs.size() + 1> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = counters.clockRequest.buckets[i].value();
  }
  // The sum is also converted from microseconds to seconds.
  page.Histogram("quillmere_clock_request_seconds",
                 "How long the network clock's request for each run-log line took.", bounds, counts,
                 static_cast<double>(counters.clockRequest.sumUs.value()) / 1e6);
  return page.Take();
}

}  // namespace quillmere

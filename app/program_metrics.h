// The program's metrics page (Prometheus text format 0.0.4): the counters of metrics/counters.h
// and what is read from the running program's objects when the page is asked for.
//
// Families, each with its HELP and TYPE lines:
//   quillmere_messages_total{method="GET"|"POST",scheme="http"|"https"}   counter
//   quillmere_refused_total{cause="allowlist"|"token"|"rate"}             counter
//   quillmere_parse_errors_total{status="400"|...|"none"}   counter, the statuses seen so far
//   quillmere_connections_open                                          gauge, HTTP and HTTPS
//   quillmere_history_records_written_total, _dropped_total    counters, only with a history
//   quillmere_console_lines_dropped_total                                  counter
//   quillmere_runlog_lines_total{clock="network"|"local"}                  counter
//   quillmere_clock_request_seconds                  histogram, buckets 0.005 s to 10 s
#ifndef QUILLMERE_APP_PROGRAM_METRICS_H
#define QUILLMERE_APP_PROGRAM_METRICS_H

#include <cstdint>
#include <optional>
#include <string>

#include "history/history_store.h"
#include "metrics/counters.h"

namespace quillmere {

/// What the page reads from the program's objects rather than from the counters.
struct MetricsReadings {
  std::uint64_t connectionsOpen = 0;    ///< of the HTTP and the HTTPS server
  std::optional<HistoryStats> history;  ///< unset without a history
};

/// The page for `counters` and `readings`. Pure; safe from any thread.
std::string MetricsPage(const ProgramCounters& counters, const MetricsReadings& readings);

}  // namespace quillmere

#endif  // QUILLMERE_APP_PROGRAM_METRICS_H

/*
 * Defines the single ProgramCounters object and the out-of-line helpers: histogram bucketing,
 * refusal labels, and the mapping between parse-error statuses and places.
 */
#include "metrics/counters.h"

#include <algorithm>

namespace quillmere {
namespace {

// constinit makes it constant-initialized, so it is usable before any dynamic initializer runs.
constinit ProgramCounters program_counters;

}  // namespace

void DurationHistogram::Observe(std::chrono::microseconds duration) noexcept {
  const std::int64_t us = std::max<std::int64_t>(duration.count(), 0);
  // lower_bound picks the first bound >= us: 5000 goes to bucket 0, 5001 to 1, and 20000000 to
  // index 11, the overflow bucket.
  const auto bound = std::ranges::lower_bound(kDurationBucketBoundsUs, us);
  buckets[static_cast<std::size_t>(bound - kDurationBucketBoundsUs.begin())].Add();
  sumUs.Add(static_cast<std::uint64_t>(us));
}

const char* RefusalCauseName(RefusalCause cause) {
  switch (cause) {
    case RefusalCause::kAddress:
      return "allowlist";
    case RefusalCause::kToken:
      return "token";
    case RefusalCause::kRate:
      return "rate";
  }
  return "unknown";
}

Counter& ProgramCounters::ParseError(int status) {
  const int place = status - kFirstParseErrorStatus;
  const std::size_t last = parseErrors.size() - 1;
  // With last = 200, status 400 maps to 0 and 599 to 199, while 0, 399 or 600 land in place 200.
  return parseErrors[place >= 0 && static_cast<std::size_t>(place) < last
                         ? static_cast<std::size_t>(place)
                         : last];
}

int ProgramCounters::ParseErrorStatus(std::size_t place) {
  // Places 0 to 199 give 400 to 599; place 200 gives 0.
  return place + 1 < kParseErrorPlaces ? kFirstParseErrorStatus + static_cast<int>(place) : 0;
}

ProgramCounters& Counters() {
  return program_counters;
}

}  // namespace quillmere

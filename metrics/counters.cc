#include "metrics/counters.h"

#include <algorithm>

namespace quillmere {
namespace {

constinit ProgramCounters program_counters;

}  // namespace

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

Counter& ProgramCounters::ParseError(int code) {
  const std::size_t last = parseErrors.size() - 1;
  const std::size_t index = code < 0 ? last : std::min(static_cast<std::size_t>(code), last);
  return parseErrors[index];
}

ProgramCounters& Counters() {
  return program_counters;
}

}  // namespace quillmere

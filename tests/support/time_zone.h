// The process's time zone (TZ) set by a test and put back afterwards. Header only.
#ifndef QUILLMERE_TESTS_SUPPORT_TIME_ZONE_H
#define QUILLMERE_TESTS_SUPPORT_TIME_ZONE_H

#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillmere::test_support {

/// Remembers TZ (or its absence) when made, and restores it when destroyed; Use sets it in
/// between. TZ is process-wide: use it on the test's thread while no other thread reads times.
class ScopedTimeZone {
 public:
  ScopedTimeZone() {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
  }
  explicit ScopedTimeZone(const char* zone) : ScopedTimeZone() { Use(zone); }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  /// Sets TZ to `zone` (a zone name such as "Asia/Shanghai", or a POSIX form such as "CST-8").
  static void Use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace quillmere::test_support

#endif  // QUILLMERE_TESTS_SUPPORT_TIME_ZONE_H

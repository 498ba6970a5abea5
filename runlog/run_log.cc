#include "runlog/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "metrics/counters.h"
#include "runlog/date_time.h"
#include "web/http_request_object.h"

namespace quillmere {
namespace {

// The run log's one lock and the settings it guards. Created on first use (by StartRunLog at
// start-up) and never destroyed, so appends on pool threads may run until the program ends.
struct RunLogLock {
  std::mutex mutex;
  bool started = false;            // guarded by mutex
  std::string path;                // guarded by mutex; the directory, "/", the file name
  std::string clockUrl;            // guarded by mutex
  RunLogFailureHandler onFailure;  // guarded by mutex
  std::chrono::steady_clock::duration failureInterval{};            // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> lastReport;  // guarded by mutex
};

RunLogLock& TheRunLogLock() {
  static RunLogLock* const lock = new RunLogLock();
  return *lock;
}

// The directory of the running program, or "." when it cannot be read.
std::string ProgramDirectory() {
  std::string path(4096, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return ".";
  path.resize(static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

// Takes `settings` into `lock`; the caller holds lock.mutex.
void Apply(RunLogLock& lock, const RunLogSettings& settings) {
  std::string directory = settings.directory.empty() ? ProgramDirectory() : settings.directory;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  if (directory == "/") directory.clear();  // the path adds the separator
  lock.path = directory + "/" + std::string(kRunLogFileName);
  lock.clockUrl = settings.clockUrl;
  lock.onFailure = settings.onFailure;
  lock.failureInterval = settings.failureInterval;
  lock.lastReport.reset();
  lock.started = true;
}

// True for an existing regular file (following symbolic links); a directory of that name counts
// as missing.
bool IsRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The line for `message`, stamped by the clock server at `clockUrl`; `stamp` tells the stamp.
std::string StampedLine(const std::string& clockUrl, std::string_view message, RunLogStamp& stamp) {
  static const DateTime kUnixEpochInUtcPlus8 =
      DateTime::FromFields(1970, 1, 1, kClockUtcOffsetHours, 0, 0);
  const auto asked = std::chrono::steady_clock::now();
  const ClockReading clock = ReadNetworkClock(clockUrl);
  stamp.clockTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - asked);
  stamp.fromNetwork = clock.fromNetwork;
  stamp.unixSeconds = clock.time.SecondsSince(kUnixEpochInUtcPlus8);
  std::string line = TimestampText(clock.time, StampDigits::kSecondsOnly);
  line += '=';
  const size_t start = line.size();
  line += message;
  // One message, one line: a CR or LF a sender put in its message (%0D, %0A) would end the line
  // early and could forge a line of its own. In GBK neither byte can be part of a two-byte
  // character, so each is replaced alone.
  std::replace_if(line.begin() + static_cast<std::ptrdiff_t>(start), line.end(),
                  [](char c) { return c == '\r' || c == '\n'; }, '?');
  line += "\r\n";
  return line;
}

// Writes `line` to `fd`, opened with O_APPEND: in one write() unless the system takes only part
// of it (a signal), when the rest follows. Then closes `fd`. 0, or the errno value of the first
// write or close that failed (ENOSPC for a full disk).
int WriteLineAndClose(int fd, std::string_view line) {
  int error = 0;
  while (!line.empty()) {
    ssize_t written = write(fd, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      error = written < 0 ? errno : EIO;
      break;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only here. EINTR leaves the descriptor closed on
  // Linux and says nothing about the data.
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

// The append itself, with lock.mutex held: 0 when the line is written, else the errno value of
// what lost it. `stamp` tells the line's stamp.
int AppendLocked(const RunLogLock& lock, std::string_view message, RunLogStamp& stamp) {
  const std::string& path = lock.path;

  if (IsRegularFile(path)) {
    // Neither created nor truncated here; others may read and write it meanwhile. Appending
    // puts every write at the end of the file, so the descriptor needs no positioning.
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    // The clock is asked even when the file would not open, as every append asks it once.
    const std::string line = StampedLine(lock.clockUrl, message, stamp);
    return fd >= 0 ? WriteLineAndClose(fd, line) : openError;
  }

  const std::string line = StampedLine(lock.clockUrl, message, stamp);
  // Created here; should another program have created it while the clock was asked, its lines
  // are kept and this one follows them rather than truncating the file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0666);
  // Fails for a directory of that name, a missing folder or without the right to create files
  // here; O_NONBLOCK makes a FIFO of that name fail too (ENXIO) instead of waiting for a reader
  // with the lock held.
  if (fd < 0) return errno;
  return WriteLineAndClose(fd, line);
}

}  // namespace

void StartRunLog(const RunLogSettings& settings) {
  StartWebClient();
  RunLogLock& lock = TheRunLogLock();
  std::lock_guard guard(lock.mutex);
  Apply(lock, settings);
}

std::string RunLogPath() {
  RunLogLock& lock = TheRunLogLock();
  std::lock_guard guard(lock.mutex);
  if (!lock.started) Apply(lock, {});
  return lock.path;
}

RunLogStamp AppendRunLog(std::string_view message) {
  RunLogLock& lock = TheRunLogLock();
  RunLogStamp stamp;
  RunLogFailureHandler report;  // set when this append's loss is to be reported
  std::string path;
  int error = 0;
  {
    std::lock_guard guard(lock.mutex);
    if (!lock.started) Apply(lock, {});
    error = AppendLocked(lock, message, stamp);
    if (error != 0 && lock.onFailure) {
      const auto now = std::chrono::steady_clock::now();
      if (!lock.lastReport || now - *lock.lastReport >= lock.failureInterval) {
        lock.lastReport = now;
        report = lock.onFailure;
        path = lock.path;
      }
    }
  }
  // Outside the lock: the handler shows the report, which must not hold up other appends, and
  // no other lock is ever taken with RunLogLock held.
  if (report) report(path, error);
  Counters().RunLogLine(stamp.fromNetwork).Add();
  Counters().clockRequest.Observe(stamp.clockTime);
  return stamp;
}

}  // namespace quillmere

// The real program for end-to-end tests: a copy of the built quillmere run in a directory of its
// own (so its run log lands there), with its standard output and error captured; a clock server
// in the test process; and the tests' HTTP client on loopback.
#ifndef QUILLMERE_TESTS_E2E_QUILLMERE_PROCESS_H
#define QUILLMERE_TESTS_E2E_QUILLMERE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"

namespace quillmere::e2e {

/// How long any wait of these helpers lasts at most; generous for the sanitizer builds.
inline constexpr std::chrono::seconds kPatience{20};

/// A local stand-in for the clock server: answers every GET and HEAD with 200 and the fixed
/// header "Date: Sun, 22 Sep 2019 08:00:00 GMT" (Unix time kClockUnixTime). Listens on 127.0.0.1
/// at a port the system chooses from construction to destruction. A gated one holds every
/// request until OpenGate.
class ClockServer {
 public:
  static constexpr std::string_view kDate = "Sun, 22 Sep 2019 08:00:00 GMT";
  static constexpr std::string_view kClockUnixTime = "1569139200";

  enum class Gate { kOpen, kClosed };

  explicit ClockServer(Gate gate = Gate::kOpen);
  ~ClockServer();
  ClockServer(const ClockServer&) = delete;
  ClockServer& operator=(const ClockServer&) = delete;

  /// "http://127.0.0.1:<port>/".
  std::string Url() const;
  /// HEAD requests received so far (answered, or held at the gate).
  int Requests() const;
  /// Lets the held requests and every later one be answered.
  void OpenGate();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// A clock server that accepts connections and never answers: it reads nothing and holds every
/// connection open until it is destroyed. Listens on 127.0.0.1 at a port the system chooses.
class SilentClock {
 public:
  SilentClock();
  ~SilentClock();
  SilentClock(const SilentClock&) = delete;
  SilentClock& operator=(const SilentClock&) = delete;

  std::string Url() const;
  /// Waits until at least `count` connections have been accepted; false after kPatience.
  bool WaitForConnections(int count);

 private:
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::vector<int> connections_;  // guarded by mutex_
};

/// One run of the program: the built executable copied into a new temporary directory and
/// started there with `args`, with XDG_CONFIG_HOME set to a folder "config" in that directory,
/// which does not exist (so no configuration file is read unless a test names one), and
/// XDG_DATA_HOME the folder "data" in it (where the history goes by default:
/// DefaultHistoryPath). Standard output is collected line by line (the "\n" removed), standard
/// error as a whole. The destructor kills a run still going and removes the directory.
class QuillmereProcess {
 public:
  /// Whether standard output is read from the start, or left unread until StartReadingStdout.
  enum class Stdout { kRead, kUnreadForNow };

  explicit QuillmereProcess(std::vector<std::string> args, Stdout stdoutReading = Stdout::kRead);
  ~QuillmereProcess();
  QuillmereProcess(const QuillmereProcess&) = delete;
  QuillmereProcess& operator=(const QuillmereProcess&) = delete;

  /// Waits for the line "quillmere: listening on <address>:<port>" on standard error and gives
  /// the port; 0 when the program exits or kPatience passes first.
  std::uint16_t WaitUntilListening();
  /// The same for the HTTPS server's line "quillmere: listening on <address>:<port> (https)".
  std::uint16_t WaitUntilListeningForHttps();

  /// Sends `signal` and waits for the program to end; see Wait.
  int Stop(int signal);
  /// Waits for the program to end (kPatience at most, then it is killed): its exit code, or
  /// 128 + the signal that ended it.
  int Wait();

  /// Starts reading standard output, when it was left unread (Wait starts it too).
  void StartReadingStdout();

  /// Waits until at least `count` lines have come on standard output; false after kPatience.
  bool WaitForLines(std::size_t count);
  /// Waits until a line equal to `line` has come on standard output; false after kPatience.
  bool WaitForLine(std::string_view line);
  /// Waits until standard error holds `text`; false after kPatience.
  bool WaitForStderr(std::string_view text);
  std::vector<std::string> Lines() const;
  std::string Stderr() const;

  const std::filesystem::path& directory() const { return directory_; }
  pid_t pid() const { return pid_; }
  /// data/quillmere/history.sqlite3 in the directory.
  std::filesystem::path DefaultHistoryPath() const {
    return directory_ / "data" / "quillmere" / "history.sqlite3";
  }
  /// The bytes of 运行日志.txt beside the copy; empty when there is none.
  std::string RunLog() const;
  bool HasRunLog() const;

 private:
  void Collect(int fd, bool lines);
  std::uint16_t WaitForListeningLine(const std::regex& line);

  std::filesystem::path directory_;
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  int stdoutFd_ = -1;  // the read end, until its reader takes it
  std::thread stdoutReader_;
  std::thread stderrReader_;

  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partialLine_;
  std::string stderr_;
  int openStreams_ = 2;
};

/// What a tool run to its end gave.
struct ToolResult {
  int exitCode = -1;  ///< 128 + the signal when one ended it; -1 when it could not be started
  std::string out;    ///< standard output, byte for byte
  std::string err;    ///< standard error
};

/// Runs `argv` (argv[0] looked up in PATH) with standard input from /dev/null and waits for it
/// to end; a run that outlasts kPatience is killed.
ToolResult RunTool(const std::vector<std::string>& argv);

using test_support::Response;

/// The tests' HTTP client (tests/support/http_client.h) to `host` (numeric IPv4 or IPv6) and
/// `port`, every read giving up after kPatience.
class Connection : public test_support::HttpClient {
 public:
  explicit Connection(std::uint16_t port, const std::string& host = "127.0.0.1")
      : HttpClient(port, {.host = host, .timeout = kPatience}) {}
};

}  // namespace quillmere::e2e

#endif  // QUILLMERE_TESTS_E2E_QUILLMERE_PROCESS_H

/*
 * Test helpers that run the quillmere binary as a child process and answer its clock URL.
 * ClockServer replies with a fixed Date header and can hold requests until OpenGate(); SilentClock
 * accepts connections and never replies. QuillmereProcess starts the program in its own temporary
 * folder with its own config and data folders, reads standard error as text and standard output as
 * lines on reader threads, and lets tests wait on either under one mutex and condition variable.
 * RunTool runs any command to its end and returns its exit code and both outputs. Waits are
 * bounded by kPatience.
 */
#include "tests/e2e/quillmere_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

// Declared by hand for posix_spawn: RunTool passes it on unchanged, and QuillmereProcess copies it
// with the XDG folders replaced.
extern char** environ;

namespace quillmere::e2e {
namespace {

// 运行日志.txt in UTF-8, as the file is named on disk.
constexpr std::string_view kRunLogFileName = "\xE8\xBF\x90\xE8\xA1\x8C\xE6\x97\xA5\xE5\xBF\x97.txt";

}  // namespace

// ---------------------------------------------------------------------------------- clock --

struct ClockServer::State {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  // Counts HEAD requests only; a GET reaching the same handler is answered but not counted.
  std::atomic<int> requests{0};
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool gateOpen = true;  // guarded by gateMutex
};

// The handler counts first, then waits for the gate before setting Date, so with a closed gate
// each request is held inside the server thread until OpenGate.
ClockServer::ClockServer(Gate gate) : state_(std::make_unique<State>()) {
  state_->gateOpen = gate == Gate::kOpen;
  state_->server.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "HEAD") ++state_->requests;
    {
      std::unique_lock lock(state_->gateMutex);
      state_->gateOpened.wait(lock, [this] { return state_->gateOpen; });
    }
    response.set_header("Date", std::string(kDate));
  });
  // bind_to_any_port picks a free loopback port and returns a negative value on failure; listening
  // then runs on its own thread.
  state_->port = state_->server.bind_to_any_port("127.0.0.1");
  if (state_->port < 0) throw std::runtime_error("clock server: cannot bind");
  state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
  // stop() only reaches a server that runs; the library offers nothing to wait on.
  while (!state_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ClockServer::~ClockServer() {
  OpenGate();  // a held request would keep the server from stopping
  // The thread is joined only after stop(), so no handler runs once the destructor returns.
  state_->server.stop();
  state_->thread.join();
}

// The flag is set under the lock and waiters are woken after it is released; every held request
// and every later one then passes.
void ClockServer::OpenGate() {
  {
    std::lock_guard lock(state_->gateMutex);
    state_->gateOpen = true;
  }
  state_->gateOpened.notify_all();
}

std::string ClockServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/";
}

int ClockServer::Requests() const {
  return state_->requests.load();
}

// --------------------------------------------------------------------------- silent clock --

SilentClock::SilentClock() {
  // The wake pipe is how the destructor ends the accept thread, which otherwise blocks in poll
  // with no timeout.
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("silent clock: no pipe");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Binding port 0 on loopback and reading it back with getsockname gives the port the system
  // chose.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("silent clock: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Accepted sockets are kept open and never read or written, so a client sees a connection that
  // never answers; each one added wakes WaitForConnections.
  thread_ = std::thread([this] {
    for (;;) {
      pollfd ready[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      // A poll error other than EINTR ends the thread, and a byte on the wake pipe ends it before
      // any pending accept is taken.
      if (::poll(ready, 2, -1) < 0 && errno != EINTR) return;
      if (ready[1].revents != 0) return;
      if (ready[0].revents == 0) continue;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        connections_.push_back(fd);
      }
      accepted_.notify_all();
    }
  });
}

// The kept connections are closed only after the join, once the accept thread can no longer add to
// the list.
SilentClock::~SilentClock() {
  char wake = 1;
  (void)!::write(wakeFds_[1], &wake, 1);
  thread_.join();
  for (int fd : connections_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string SilentClock::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

// True once at least `count` connections have been accepted in total, false if kPatience passes
// first.
bool SilentClock::WaitForConnections(int count) {
  std::unique_lock lock(mutex_);
  return accepted_.wait_for(lock, kPatience,
                            [&] { return static_cast<int>(connections_.size()) >= count; });
}

// -------------------------------------------------------------------------------- process --

QuillmereProcess::QuillmereProcess(std::vector<std::string> args, Stdout stdoutReading) {
  // Each process gets its own folder holding the program, its config and data folders and its run
  // log; the destructor removes it.
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere_e2e_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory");
  directory_ = pattern;
  // A hard link when the build and the temporary directory share a file system, else a copy:
  // either way the program finds itself (and its run log's place) in the new directory.
  const std::filesystem::path program = directory_ / "quillmere";
  std::error_code linkError;
  std::filesystem::create_hard_link(QUILLMERE_EXECUTABLE, program, linkError);
  if (linkError) std::filesystem::copy_file(QUILLMERE_EXECUTABLE, program);

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot make pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null and the output goes to pipes; O_CLOEXEC keeps the parent's pipe
  // ends out of the child, and dup2 in the child clears the flag on descriptors 1 and 2.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText{program.string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The configuration folder is the run's own, so no user's quillmere.conf reaches the test,
  // and so is the user's data folder, where the history goes by default.
  std::vector<std::string> environmentText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("XDG_CONFIG_HOME=") && !text.starts_with("XDG_DATA_HOME=")) {
      environmentText.emplace_back(text);
    }
  }
  environmentText.push_back("XDG_CONFIG_HOME=" + (directory_ / "config").string());
  environmentText.push_back("XDG_DATA_HOME=" + (directory_ / "data").string());
  std::vector<char*> environment;
  for (std::string& entry : environmentText) environment.push_back(entry.data());
  environment.push_back(nullptr);
  const int spawned =
      posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environment.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn reports failure by its return value; the read ends are closed and pid_ set to -1,
  // so the destructor has no process to kill.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start quillmere");
  }
  stdoutFd_ = out[0];
  // Standard output may stay unread until StartReadingStdout or Wait; standard error is read from
  // the start, where the listening lines are awaited.
  if (stdoutReading == Stdout::kRead) StartReadingStdout();
  stderrReader_ = std::thread([this, fd = err[0]] { Collect(fd, false); });
}

void QuillmereProcess::StartReadingStdout() {
  // A joinable thread means the reader already runs, so it is started at most once.
  if (stdoutReader_.joinable()) return;
  stdoutReader_ = std::thread([this, fd = stdoutFd_] { Collect(fd, true); });
}

// A program not yet waited for is killed and reaped, so its pipes close and the reader threads
// reach end of file and can be joined.
QuillmereProcess::~QuillmereProcess() {
  if (pid_ > 0 && !exitCode_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (stdoutReader_.joinable()) {
    stdoutReader_.join();
  } else if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);  // never read
  }
  if (stderrReader_.joinable()) stderrReader_.join();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// Reads until end of file or error; standard error is kept as one string, standard output is split
// on newlines with the unfinished tail in partialLine_. Every chunk wakes the waiters, and so does
// the end, after openStreams_ is lowered.
void QuillmereProcess::Collect(int fd, bool lines) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    if (!lines) {
      stderr_.append(buffer, static_cast<std::size_t>(n));
    } else {
      // Chunks "ab" then "c\nd" give lines_ {"abc"} and leave "d" in partialLine_; a tail with no
      // final newline never reaches lines_.
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] == '\n') {
          lines_.push_back(std::move(partialLine_));
          partialLine_.clear();
        } else {
          partialLine_ += buffer[i];
        }
      }
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --openStreams_;
  changed_.notify_all();
}

std::uint16_t QuillmereProcess::WaitUntilListening() {
  // The digits must be followed directly by a newline, so this pattern cannot match the https
  // line, whose port is followed by " (https)".
  static const std::regex listening("quillmere: listening on [^\\n]*:([0-9]+)\\n");
  return WaitForListeningLine(listening);
}

std::uint16_t QuillmereProcess::WaitUntilListeningForHttps() {
  static const std::regex listening("quillmere: listening on [^\\n]*:([0-9]+) \\(https\\)\\n");
  return WaitForListeningLine(listening);
}

// Waits until the pattern appears or every stream has closed, then searches again because a
// timeout leaves match unset; 0 means no line was found.
std::uint16_t QuillmereProcess::WaitForListeningLine(const std::regex& line) {
  std::unique_lock lock(mutex_);
  std::smatch match;
  changed_.wait_for(lock, kPatience,
                    [&] { return std::regex_search(stderr_, match, line) || openStreams_ == 0; });
  if (!std::regex_search(stderr_, match, line)) return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1].str()));
}

// The signal goes only to a program that has not been waited for; Wait then reaps it and gives its
// exit code.
int QuillmereProcess::Stop(int signal) {
  if (pid_ > 0 && !exitCode_) ::kill(pid_, signal);
  return Wait();
}

// The exit code is kept in exitCode_, so a second call returns it without waiting again.
int QuillmereProcess::Wait() {
  if (exitCode_) return *exitCode_;
  StartReadingStdout();  // a program may not end while its output has nowhere to go
  {
    // The program's end closes both pipes; a program that hangs is killed.
    std::unique_lock lock(mutex_);
    // If the pipes are not all closed within kPatience the program is killed, and reaped below.
    if (!changed_.wait_for(lock, kPatience, [&] { return openStreams_ == 0; })) {
      ::kill(pid_, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal gives 128 plus its number, as a shell reports it: SIGKILL, signal 9, gives
  // 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exitCode_;
}

// True only if the count was reached; when every stream closes first the wait ends early and
// returns false, and only complete lines count.
bool QuillmereProcess::WaitForLines(std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kPatience, [&] {
    return lines_.size() >= count || openStreams_ == 0;
  }) && lines_.size() >= count;
}

// True once an output line equals `line` exactly; false on timeout or when the streams close
// without it.
bool QuillmereProcess::WaitForLine(std::string_view line) {
  std::unique_lock lock(mutex_);
  const auto seen = [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); };
  return changed_.wait_for(lock, kPatience, [&] { return seen() || openStreams_ == 0; }) && seen();
}

// Looks for `text` anywhere in standard error received so far, not only at a line start.
bool QuillmereProcess::WaitForStderr(std::string_view text) {
  std::unique_lock lock(mutex_);
  const auto seen = [&] { return stderr_.find(text) != std::string::npos; };
  return changed_.wait_for(lock, kPatience, [&] { return seen() || openStreams_ == 0; }) && seen();
}

std::vector<std::string> QuillmereProcess::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string QuillmereProcess::Stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

// Reads the run log from the program's folder; with no file, the result is an empty string.
std::string QuillmereProcess::RunLog() const {
  std::ifstream file(directory_ / std::string(kRunLogFileName), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

bool QuillmereProcess::HasRunLog() const {
  return std::filesystem::exists(directory_ / std::string(kRunLogFileName));
}

// ---------------------------------------------------------------------------------- tools --

ToolResult RunTool(const std::vector<std::string>& args) {
  // When a pipe cannot be made, the result is returned as default-constructed, and no process is
  // started.
  ToolResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> argvText = args;
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH, so tools such as openssl and curl can be named without a path; the
  // test's own environment is passed as it is.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned == 0) {
    // Both pipes at once, so a tool that fills one while the other is read never stalls.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    pollfd streams[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Past the deadline, or on a poll error or timeout, the tool is killed and the output read
      // so far is kept.
      if (left.count() <= 0 || ::poll(streams, 2, static_cast<int>(left.count())) <= 0) {
        ::kill(pid, SIGKILL);
        break;
      }
      for (int i = 0; i < 2; ++i) {
        // A stream at end of file gets fd -1, which poll skips, so only the other stream is
        // watched from then on.
        if (streams[i].fd < 0 || streams[i].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(streams[i].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          streams[i].fd = -1;
          --open;
        } else {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed at the deadline is reported as 128 plus SIGKILL, the same encoding as
    // QuillmereProcess::Wait.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return result;
}

}  // namespace quillmere::e2e

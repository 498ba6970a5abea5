// The program: the HTTP service and the run log, run behind the window or headless.
//
// Both modes share one start-up sequence (libcurl, the server, the task pool, the event handlers,
// the run log) and one teardown; the window binds them to its buttons and its closing, headless
// mode starts the server at once and tears down on SIGINT or SIGTERM.
#ifndef QUILLMERE_APP_PROGRAM_H
#define QUILLMERE_APP_PROGRAM_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/main_window.h"
#include "app/options.h"
#include "app/program_history.h"
#include "http/access_gate.h"
#include "webview/web_view.h"

namespace quillmere {

/// The service side of the program over the program-wide HTTP service (ProgramHttpService), for
/// the address, port and clock server of `options`. One at a time per process. Main thread only
/// (the window thread in window mode).
class Program {
 public:
  explicit Program(Options options);
  /// Tears down when StartUp ran and TearDown has not.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  /// Gets what the options' --allow, --token-file and --rate need, for StartUp to install: reads
  /// the token file. False with `error` set when it cannot, e.g. "cannot read the token file
  /// /etc/q/token: No such file or directory". Refusals are then told once a minute on standard
  /// error and, with the window, in its list. Before StartUp; without it everyone may send.
  bool PrepareAccess(std::string& error);

  /// The start-up sequence: starts libcurl (once per process), creates the server (and, with TLS
  /// options, the HTTPS server beside it), creates and starts the task pool, installs the event
  /// handlers and the access checks PrepareAccess prepared, then starts the run log
  /// (StartProgramRunLog: in the options' folder, beside the program or in the user's data
  /// folder, stamped by the options' clock server or the built-in one) and the message history
  /// (ProgramHistory). The server is not started.
  void StartUp();

  /// Starts the server on the options' address and port; on success writes the line
  /// "quillmere: listening on 0.0.0.0:41234" (the actual address and port) to standard error.
  /// With TLS options, first loads the HTTPS server's certificate and key (afresh at every
  /// start), and after the server starts the HTTPS server on the TLS port of the same address,
  /// saying "quillmere: listening on 0.0.0.0:41235 (https)"; when either fails nothing is left
  /// running. False on failure, with `error` saying why, e.g.
  /// "cannot listen on 0.0.0.0:12345: Address already in use".
  bool StartServer(std::string& error);

  /// Stops the server, and the HTTPS server if any (the pool keeps running); the result is the
  /// engine's.
  bool StopServer();

  /// The teardown: the web view stops first; the pool is stopped (its tasks finish) before the
  /// server is destroyed, then the pool and the listener go; last the history commits what is
  /// queued and closes. Later calls do nothing.
  void TearDown();

  /// With --web-port: gets the web view's token (--web-token-file, else web-token in the data
  /// folder, made at the first start) and starts the web view on its own port; then tells its
  /// address with the token, "web view / 网页查看: http://127.0.0.1:8080/#token=…", on standard
  /// error and, with the window, in its list. True without --web-port. False with `error`, e.g.
  /// "cannot listen on 127.0.0.1:8080 for the web view: Address already in use". After StartUp.
  bool StartWebView(std::string& error);

  /// The web view's port while it runs; 0 otherwise.
  std::uint16_t webViewPort() const { return webView_ ? webView_->port() : 0; }

  /// The message history while started up; null when none is kept.
  HistoryStore* history() const { return history_ ? history_->store() : nullptr; }

  /// The metrics page (app/program_metrics.h) as it is now: the counters, the servers' open
  /// connections and the history's figures. Safe from any thread at any time; while StartUp or
  /// TearDown runs it waits for them (so it must not be called from inside them).
  std::string MetricsPageNow() const;
  /// MetricsPageNow as a function for the web view's /metrics. The program must outlive it.
  std::function<std::string()> MetricsSource() const {
    return [this] { return MetricsPageNow(); };
  }

  /// The window's buttons and closing bound to StartServer, StopServer and TearDown. A failed
  /// start shows nothing, except a certificate or key that cannot be loaded: its error goes in
  /// a warning box. The program must outlive the window.
  ServiceControl WindowControl();

 private:
  /// With TLS options: the HTTPS server's TLS context. False with `error` (also kept as
  /// startProblem_) when it cannot be had.
  bool LoadTlsContext(std::string& error);

  Options options_;
  AccessSettings access_;  // from PrepareAccess until StartUp hands it over
  // Held by StartUp and TearDown while they make or release the servers and the history, and by
  // MetricsPageNow (any thread) while it reads them; startedUp_ and history_ are written on the
  // main thread with it held.
  mutable std::mutex serviceMutex_;
  bool startedUp_ = false;
  std::unique_ptr<ProgramHistory> history_;  // from StartUp to TearDown
  std::unique_ptr<WebView> webView_;         // from StartWebView to TearDown
  std::string startProblem_;  // the last start's problem to show the user; empty for none
};

/// The start-up sequence with the window: the window's output list starts receiving the output
/// lines, Program::StartUp runs, the window goes to state 5 (stopped) and 标签4 shows the local
/// IPv4 address. Window thread only.
void StartUpWithWindow(Program& program, MainWindow& window);

/// Shows `problem` (UTF-8), why Quillmere cannot start, in a message box of its own and returns
/// when the user dismisses it. For main before any other window exists.
void ShowStartUpProblem(std::string_view problem, int& argc, char** argv);

/// Runs Quillmere with its window until the window is closed; returns main's exit code (0, or 1
/// when the token file cannot be read: PrepareAccess's error in a message box).
/// SIGINT and SIGTERM close the window, tearing down as a close by the user does; they are
/// blocked before any thread starts, so call it from main before any other thread exists.
/// `ready`, when given, runs once the window is shown and the service is ready (a benchmark
/// presses 按钮_启动 there).
int RunWithWindow(const Options& options, int& argc, char** argv,
                  const std::function<void(MainWindow&)>& ready = {});

/// Runs Quillmere without a window: each output line goes to standard output as UTF-8, the server
/// starts at once, and SIGINT or SIGTERM tears down and gives 0. A server that cannot listen,
/// or a token file that cannot be read, gives a message on standard error and 1. Blocks SIGINT and
/// SIGTERM before it starts any thread, so every thread inherits the mask and only its sigwait
/// takes them: call it from main before any other thread exists.
int RunHeadless(const Options& options);

}  // namespace quillmere

#endif  // QUILLMERE_APP_PROGRAM_H

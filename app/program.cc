#include "app/program.h"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "app/console_output.h"
#include "app/desktop.h"
#include "app/local_address.h"
#include "app/log_dir.h"
#include "app/output_list.h"
#include "app/program_metrics.h"
#include "app/program_run_log.h"
#include "app/tls_setup.h"
#include "http/http_service.h"
#include "metrics/counters.h"
#include "output/output.h"
#include "runlog/run_log.h"
#include "web/http_request_object.h"

namespace quillmere {
namespace {

// "0.0.0.0:12345", or "[::1]:12345" for an IPv6 address.
std::string Endpoint(std::string_view address, unsigned port) {
  std::string text = address.find(':') == std::string_view::npos ? std::string(address)
                                                                 : "[" + std::string(address) + "]";
  return text + ":" + std::to_string(port);
}

// "quillmere: listening on 0.0.0.0:12345" (with `suffix` after it) on standard error.
void SayListening(const std::string& address, USHORT port, std::string_view suffix) {
  std::fprintf(stderr, "quillmere: listening on %s%.*s\n", Endpoint(address, port).c_str(),
               static_cast<int>(suffix.size()), suffix.data());
  std::fflush(stderr);
}

// SIGINT and SIGTERM, the signals that end Quillmere cleanly in either mode.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Why Quillmere cannot start, in a message box; returns when the user dismisses it. Needs the
// QApplication.
void ShowProblemBox(std::string_view problem) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Quillmere"),
                  QStringLiteral("Quillmere 无法启动。\nQuillmere cannot start.\n\n") +
                      QString::fromUtf8(problem.data(), static_cast<qsizetype>(problem.size())),
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

Program::Program(Options options) : options_(std::move(options)) {}

Program::~Program() {
  TearDown();
}

bool Program::PrepareAccess(std::string& error) {
  access_.allow = options_.allow;
  if (options_.rate) access_.rate = *options_.rate;
  if (options_.tokenFile && !AccessToken::Read(*options_.tokenFile, access_.token, error)) {
    return false;
  }
  const bool toList = !options_.headless;  // headless, standard output carries only messages
  access_.tell = [toList](std::string_view warning) { TellUser(warning, toList); };
  return true;
}

void Program::StartUp() {
  std::lock_guard lock(serviceMutex_);
  if (startedUp_) return;
  startedUp_ = true;
  StartWebClient();
  ProgramHttpService().SetUp();
  ProgramHttpService().SetAccess(std::move(access_));
  if (options_.tls) ProgramHttpService().AddSecureServer();
  StartProgramRunLog(options_);
  history_ = std::make_unique<ProgramHistory>(options_);
}

bool Program::LoadTlsContext(std::string& error) {
  HttpService& service = ProgramHttpService();
  if (!IsServerHandle(service.SecureServerHandle())) {
    error = "cannot create the HTTPS server";
  } else if (SetUpTlsContext(service.component(), service.SecureServerHandle(), *options_.tls,
                             error)) {
    return true;
  }
  startProblem_ = error;
  return false;
}

bool Program::StartServer(std::string& error) {
  HttpService& service = ProgramHttpService();
  startProblem_.clear();
  if (!IsServerHandle(service.ServerHandle())) {
    error = "cannot create the HTTP server";
    return false;
  }
  // Before anything listens: a certificate or key that cannot be used starts nothing.
  if (options_.tls && !LoadTlsContext(error)) return false;
  if (!service.Start(options_.bindAddress, options_.port)) {
    const int cause = errno;  // set by the engine's failed start
    error = "cannot listen on " + Endpoint(options_.bindAddress, options_.port) + ": " +
            std::strerror(cause);
    return false;
  }
  std::string address;
  USHORT port = 0;
  if (service.GetListenAddress(address, port)) SayListening(address, port, "");
  if (!options_.tls) return true;
  if (!service.StartSecure(options_.bindAddress, options_.tls->port)) {
    const int cause = errno;
    service.Stop();  // all or nothing
    error = "cannot listen on " + Endpoint(options_.bindAddress, options_.tls->port) +
            " for HTTPS: " + std::strerror(cause);
    return false;
  }
  if (service.GetSecureListenAddress(address, port)) SayListening(address, port, " (https)");
  return true;
}

bool Program::StopServer() {
  return ProgramHttpService().Stop();
}

void Program::TearDown() {
  std::lock_guard lock(serviceMutex_);
  if (!startedUp_) return;
  startedUp_ = false;
  ProgramHttpService().TearDown();
  history_.reset();  // after the last request worker has published its record
}

std::string Program::MetricsPageNow() const {
  MetricsReadings readings;
  {
    std::lock_guard lock(serviceMutex_);
    if (startedUp_) {
      HttpService& service = ProgramHttpService();
      readings.connectionsOpen =
          service.component().GetConnectionCount(service.ServerHandle()) +
          service.component().GetConnectionCount(service.SecureServerHandle());
      if (HistoryStore* store = history()) readings.history = store->Stats();
    }
  }
  return MetricsPage(Counters(), readings);
}

ServiceControl Program::WindowControl() {
  return ServiceControl{
      .start =
          [this] {
            std::string error;  // a failed start shows nothing; the window goes back to stopped
            return StartServer(error);
          },
      .stop = [this] { return StopServer(); },
      .teardown = [this] { TearDown(); },
      .startProblem = [this] { return startProblem_; },
  };
}

void StartUpWithWindow(Program& program, MainWindow& window) {
  window.outputList()->InstallAsOutput();
  program.StartUp();
  window.SetServiceState(kServiceStopped);
  window.SetLocalAddress(LocalIpv4Address());
}

void ShowStartUpProblem(std::string_view problem, int& argc, char** argv) {
  QApplication application(argc, argv);
  ShowProblemBox(problem);
}

int RunWithWindow(const Options& options, int& argc, char** argv,
                  const std::function<void(MainWindow&)>& ready) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed terminal or pipe must not end the program
  // SIGINT and SIGTERM close the window, so the teardown runs as when the user closes it. They
  // are blocked before Qt starts any thread and read on the window thread through a signalfd.
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);

  QApplication application(argc, argv);
  Program program(options);
  if (std::string problem; !program.PrepareAccess(problem)) {
    std::fprintf(stderr, "quillmere: %s\n", problem.c_str());
    ShowProblemBox(problem);
    if (signalFd >= 0) ::close(signalFd);
    return 1;
  }
  MainWindow window(program.WindowControl());  // destroyed first: its teardown needs `program`
  QSocketNotifier stopNotifier(signalFd, QSocketNotifier::Read);
  stopNotifier.setEnabled(signalFd >= 0);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &window, [&] {
    signalfd_siginfo received;
    while (::read(signalFd, &received, sizeof received) == sizeof received) {
    }
    window.close();
  });
  StartUpWithWindow(program, window);
  // GET /metrics of the web view: hand metricsPage to the web view's settings.
  [[maybe_unused]] const std::function<std::string()> metricsPage = program.MetricsSource();
  InstallTranslations();
  // Destroyed before the window: the tray, the notifications and the history window.
  HistoryReaderFactory historyReaders;  // none without a history: 历史记录… is disabled
  if (program.history() != nullptr) {
    historyReaders = [&program](std::string& error) -> std::unique_ptr<HistoryReader> {
      if (HistoryStore* store = program.history()) return store->OpenReader(error);
      error = "the history is closed";  // the program is ending
      return nullptr;
    };
  }
  auto address = [] {
    std::string address;
    USHORT port = 0;
    if (!ProgramHttpService().GetListenAddress(address, port)) return QString();
    if (address == "0.0.0.0" || address == "::") address = LocalIpv4Address();
    return QString::fromStdString(Endpoint(address, port));
  };
  Desktop desktop(window, DesktopSetup{.address = address, .history = std::move(historyReaders)});
  // The history window reads what each commit adds. The listener goes with the store at the
  // teardown (closing the window), or here, before the desktop, when the store still runs.
  const int committed = program.history() != nullptr
                            ? program.history()->AddCommitListener(
                                  [&desktop](std::int64_t) { desktop.HistoryCommitted(); })
                            : 0;
  window.show();
  if (ready) ready(window);
  const int exitCode = application.exec();
  if (HistoryStore* store = program.history(); store != nullptr && committed != 0) {
    store->RemoveCommitListener(committed);
  }
  if (signalFd >= 0) ::close(signalFd);
  return exitCode;
}

int RunHeadless(const Options& options) {
  const sigset_t stopSignals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a reader that goes away must not end the program

  // Lines go out through the console's own writer thread, so a reader that stops reading never
  // holds up the network and pool threads.
  ConsoleOutput console(STDOUT_FILENO);
  ScopedOutputConsumer output(console);
  Program program(options);
  std::string error;
  if (!program.PrepareAccess(error)) {
    std::fprintf(stderr, "quillmere: %s\n", error.c_str());
    return 1;
  }
  program.StartUp();
  // GET /metrics of the web view: hand metricsPage to the web view's settings.
  [[maybe_unused]] const std::function<std::string()> metricsPage = program.MetricsSource();
  if (!program.StartServer(error)) {
    std::fprintf(stderr, "quillmere: %s\n", error.c_str());
    program.TearDown();
    return 1;
  }
  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  program.TearDown();
  return 0;
}

}  // namespace quillmere

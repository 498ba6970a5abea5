// The window bound to the real HTTP service: its buttons start and stop the engine's server on
// loopback, and closing it tears the service down.
#include "app/program.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/output_list.h"
#include "http/http_service.h"
#include "runlog/run_log.h"
#include "tests/app/qt_environment.h"
#include "tests/support/http_client.h"
#include "tests/support/temporary_folder.h"

namespace quillmere {
namespace {

using testing_support::ProcessEventsUntil;

// Nothing listens on port 1: the run log's clock falls back to the local clock at once.
constexpr const char* kNoClock = "http://127.0.0.1:1/";

// A TCP socket listening on 127.0.0.1 at a port the system chose, closed on destruction.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~BusyPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  /// True once a connection waits to be accepted (5 seconds at most). Nothing ever accepts it:
  /// as a clock server, the port takes requests and never answers.
  bool WaitForConnection() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 5000) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The messages of the run log at `path`, each line checked to be whole and stamped between
// `from` and `to` (Unix seconds).
std::multiset<std::string> LoggedMessages(const std::string& path, long long from, long long to) {
  std::ifstream file(path, std::ios::binary);
  const std::string log{std::istreambuf_iterator<char>(file), {}};
  std::multiset<std::string> messages;
  static const std::regex line("([0-9]+)=([^\r\n]*)\r\n");
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    EXPECT_GE(std::stoll((*it)[1].str()), from) << it->str();
    EXPECT_LE(std::stoll((*it)[1].str()), to) << it->str();
    messages.insert((*it)[2].str());
    covered += it->length();
  }
  EXPECT_EQ(covered, log.size()) << log;
  return messages;
}

long long UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Posts `body` on a new connection to 127.0.0.1:`port`: the whole answer, empty when the
// connection is refused or no whole answer comes within 5 seconds.
std::string Post(std::uint16_t port, const std::string& body) {
  test_support::HttpClient client(port);
  if (!client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body)) {
    return "";
  }
  return client.ReadRawResponse();
}

class ProgramWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    window_.reset();
    program_.reset();
    StartRunLog();
  }

  // The program and its window on 127.0.0.1:`port`, started up as the real program does it.
  void Open(std::uint16_t port, const std::string& clockUrl = kNoClock,
            std::optional<TlsOptions> tls = std::nullopt) {
    Options options;
    options.port = port;
    options.bindAddress = "127.0.0.1";
    options.clockUrl = clockUrl;
    options.tls = std::move(tls);
    options.history.file = directory_ + "/history.sqlite3";  // not in the user's data folder
    program_ = std::make_unique<Program>(options);
    window_ = std::make_unique<MainWindow>(program_->WindowControl());
    StartUpWithWindow(*program_, *window_);
    StartRunLog({.directory = directory_, .clockUrl = clockUrl});  // not beside the test binary
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    start_ = window_->findChild<QPushButton*>(QStringLiteral("按钮_启动"));
    stop_ = window_->findChild<QPushButton*>(QStringLiteral("按钮_停止"));
    ASSERT_NE(start_, nullptr);
    ASSERT_NE(stop_, nullptr);
  }

  // The port the started server listens on; 0 when it is not listening.
  static std::uint16_t ListeningPort() {
    std::string address;
    USHORT port = 0;
    return ProgramHttpService().GetListenAddress(address, port) ? port : 0;
  }
  static std::uint16_t HttpsListeningPort() {
    std::string address;
    USHORT port = 0;
    return ProgramHttpService().GetSecureListenAddress(address, port) ? port : 0;
  }

  // TLS options for a self-signed certificate and key made in the test's folder by the openssl
  // tool, on a port the system chooses.
  TlsOptions SelfSignedTls() {
    TlsOptions tls;
    tls.certificateFile = directory_ + "/cert.pem";
    tls.keyFile = directory_ + "/key.pem";
    tls.port = 0;
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout '" +
        tls.keyFile + "' -out '" + tls.certificateFile + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return tls;
  }

  // GETs wait behind a clock server that never answers; then 停止 (when `stopFirst`) and the
  // window is closed. Closing must end the service at once, and every GET must be logged.
  void CloseWithAStalledClock(bool stopFirst) {
    BusyPort silentClock;
    ASSERT_NE(silentClock.port(), 0);
    Open(0, "http://127.0.0.1:" + std::to_string(silentClock.port()) + "/");
    QTest::mouseClick(start_, Qt::LeftButton);
    const std::uint16_t port = ListeningPort();
    ASSERT_NE(port, 0);
    const long long started = UnixNow();
    std::vector<std::unique_ptr<test_support::HttpClient>> clients;
    for (const char* message : {"one", "two", "three"}) {
      clients.push_back(std::make_unique<test_support::HttpClient>(port));
      ASSERT_TRUE(
          clients.back()->Send(std::string("GET /") + message + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      if (clients.size() == 1) {
        ASSERT_TRUE(silentClock.WaitForConnection()) << "the first GET asks the clock";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all three are received
    if (stopFirst) QTest::mouseClick(stop_, Qt::LeftButton);

    const auto closing = std::chrono::steady_clock::now();
    window_->close();
    // Each GET would otherwise wait out the clock's 15-second limits, one after another.
    EXPECT_LE(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
    EXPECT_THAT(LoggedMessages(RunLogPath(), started, UnixNow()),
                ::testing::UnorderedElementsAre("one", "two", "three"));
  }

  test_support::TemporaryFolder folder_{"program_window_"};
  const std::string directory_ = folder_.path().string();
  std::unique_ptr<Program> program_;
  std::unique_ptr<MainWindow> window_;
  QPushButton* start_ = nullptr;
  QPushButton* stop_ = nullptr;
};

TEST_F(ProgramWindowTest, StartsUpStoppedWithTheServerMadeButNotListening) {
  Open(0);
  EXPECT_EQ(window_->serviceState(), kServiceStopped);
  EXPECT_TRUE(start_->isEnabled());
  EXPECT_FALSE(stop_->isEnabled());
  EXPECT_TRUE(IsServerHandle(ProgramHttpService().ServerHandle()));
  EXPECT_EQ(ListeningPort(), 0);
}

TEST_F(ProgramWindowTest, StartOnABusyPortGoesBackToStoppedAndShowsNothing) {
  BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  Open(busy.port());
  QTest::mouseClick(start_, Qt::LeftButton);
  EXPECT_EQ(window_->serviceState(), kServiceStopped);
  EXPECT_TRUE(start_->isEnabled()) << "the start can be tried again";
  EXPECT_FALSE(stop_->isEnabled());
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->outputList()->count(), 0);
}

TEST_F(ProgramWindowTest, StartStopAndStartAgainServeOnTheSameServer) {
  Open(0);
  const HP_HttpServer server = ProgramHttpService().ServerHandle();

  QTest::mouseClick(start_, Qt::LeftButton);
  ASSERT_EQ(window_->serviceState(), kServiceStarted);
  EXPECT_FALSE(start_->isEnabled());
  EXPECT_TRUE(stop_->isEnabled());
  std::uint16_t port = ListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Post(port, "first").ends_with("\r\n\r\nfirst"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_->outputList()->count() == 1; }));
  EXPECT_EQ(window_->outputList()->item(0)->text(), QStringLiteral("first"));

  QTest::mouseClick(stop_, Qt::LeftButton);
  EXPECT_EQ(window_->serviceState(), kServiceStopped);
  EXPECT_TRUE(start_->isEnabled());
  EXPECT_FALSE(stop_->isEnabled());
  EXPECT_EQ(ListeningPort(), 0);
  EXPECT_EQ(Post(port, "nobody listens"), "");

  QTest::mouseClick(start_, Qt::LeftButton);
  ASSERT_EQ(window_->serviceState(), kServiceStarted);
  EXPECT_EQ(ProgramHttpService().ServerHandle(), server) << "no new server object";
  port = ListeningPort();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(Post(port, "second").ends_with("\r\n\r\nsecond"));
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_->outputList()->count() == 2; }));
  EXPECT_EQ(window_->outputList()->item(1)->text(), QStringLiteral("second"));
}

TEST_F(ProgramWindowTest, CertificateThatCannotBeLoadedShowsAMessageAndStartsNothing) {
  TlsOptions tls;
  tls.certificateFile = directory_ + "/missing.pem";
  tls.keyFile = directory_ + "/missing-key.pem";
  tls.port = 0;
  Open(0, kNoClock, tls);
  QTest::mouseClick(start_, Qt::LeftButton);
  EXPECT_EQ(window_->serviceState(), kServiceStopped);
  EXPECT_TRUE(start_->isEnabled()) << "the start can be tried again";
  EXPECT_FALSE(stop_->isEnabled());
  EXPECT_EQ(ListeningPort(), 0) << "HTTP does not start without HTTPS either";
  const QList<QMessageBox*> boxes = window_->findChildren<QMessageBox*>();
  ASSERT_EQ(boxes.size(), 1);
  EXPECT_TRUE(boxes[0]->isVisible());
  EXPECT_TRUE(boxes[0]->text().startsWith(QString::fromStdString(
      "cannot set up HTTPS: cannot load the certificate " + tls.certificateFile + ": ")))
      << boxes[0]->text().toStdString();
}

TEST_F(ProgramWindowTest, StartAndStopTakeBothServers) {
  Open(0, kNoClock, SelfSignedTls());
  QTest::mouseClick(start_, Qt::LeftButton);
  ASSERT_EQ(window_->serviceState(), kServiceStarted);
  EXPECT_TRUE(window_->findChildren<QMessageBox*>().isEmpty());
  const std::uint16_t port = ListeningPort();
  EXPECT_NE(port, 0);
  EXPECT_NE(HttpsListeningPort(), 0);
  EXPECT_TRUE(Post(port, "plain").ends_with("\r\n\r\nplain"));

  QTest::mouseClick(stop_, Qt::LeftButton);
  EXPECT_EQ(window_->serviceState(), kServiceStopped);
  EXPECT_EQ(ListeningPort(), 0);
  EXPECT_EQ(HttpsListeningPort(), 0);

  QTest::mouseClick(start_, Qt::LeftButton);
  EXPECT_EQ(window_->serviceState(), kServiceStarted) << "the certificate loads again";
  EXPECT_NE(HttpsListeningPort(), 0);
}

TEST_F(ProgramWindowTest, ClosingTheWindowWhileServingTearsTheServiceDown) {
  Open(0);
  QTest::mouseClick(start_, Qt::LeftButton);
  ASSERT_EQ(window_->serviceState(), kServiceStarted);
  const std::uint16_t port = ListeningPort();
  window_->close();
  EXPECT_EQ(ProgramHttpService().ServerHandle(), nullptr);
  EXPECT_FALSE(start_->isEnabled());
  EXPECT_FALSE(stop_->isEnabled());
  EXPECT_EQ(Post(port, "too late"), "");
}

TEST_F(ProgramWindowTest, ClosingWithAStalledClockEndsAtOnceAndEveryGetIsLogged) {
  CloseWithAStalledClock(/*stopFirst=*/false);
}

TEST_F(ProgramWindowTest, StopThenCloseWithAStalledClockEndsAtOnceAndEveryGetIsLogged) {
  CloseWithAStalledClock(/*stopFirst=*/true);
}

}  // namespace
}  // namespace quillmere

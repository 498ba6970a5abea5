// The metrics page of a running program: a known sequence of requests through the real server
// on loopback, and the page's numbers after it; the page read from another thread all the while.
#include "app/program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "http/http_service.h"
#include "runlog/run_log.h"
#include "tests/app/program_fixture.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:`port`; -1 when it cannot.
int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` on a connection of its own and gives what comes back until the server closes
// it (at most 10 s).
std::string Exchange(std::uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return answer;
}

// The value of the sample `series` (name and labels as the page writes them) on `page`; 0 when
// the page has no such line.
std::uint64_t Sample(const std::string& page, const std::string& series) {
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(series + " ")) return std::stoull(line.substr(series.size() + 1));
  }
  return 0;
}

// Reads the page until `done` holds for it, for at most 10 s; the last page read.
template <typename Done>
std::string WaitForPage(const Program& program, Done done) {
  std::string page = program.MetricsPageNow();
  for (int i = 0; i < 200 && !done(page); ++i) {
    std::this_thread::sleep_for(50ms);
    page = program.MetricsPageNow();
  }
  return page;
}

class ProgramMetricsTest : public ProgramFixture {
 protected:
  ProgramMetricsTest() : ProgramFixture("quillmere-metrics-") {}

  void SetUp() override {
    std::ofstream(directory_ / "token") << "s3cret\n";
    options_.headless = true;
    options_.port = 0;
    options_.bindAddress = "127.0.0.1";
    options_.clockUrl = "http://127.0.0.1:1/";  // refused at once: the local clock stamps
    options_.logDirectory = directory_.string();
    options_.history.file = (directory_ / "history.sqlite3").string();
    options_.tokenFile = (directory_ / "token").string();
  }

  void TearDown() override { StartRunLog(); }  // the next test starts without this one's folder
};

TEST_F(ProgramMetricsTest, KnownRequestsGiveTheirNumbers) {
  Program program(options_);
  std::string error;
  ASSERT_TRUE(program.PrepareAccess(error)) << error;
  // A web thread reads the page all the time, across the start-up and the teardown.
  std::atomic<bool> reading{true};
  std::thread webThread([&] {
    while (reading.load()) {
      EXPECT_NE(program.MetricsPageNow().find("# TYPE quillmere_messages_total counter\n"),
                std::string::npos);
      std::this_thread::sleep_for(1ms);
    }
  });
  program.StartUp();
  ASSERT_TRUE(program.StartServer(error)) << error;
  std::string address;
  USHORT port = 0;
  ASSERT_TRUE(ProgramHttpService().GetListenAddress(address, port));
  const std::string before = program.MetricsPageNow();

  const std::string ok = "HTTP/1.1 200 ";
  EXPECT_TRUE(Exchange(port, "GET /one?token=s3cret HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .starts_with(ok));
  EXPECT_TRUE(Exchange(port,
                       "GET /two HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n"
                       "Connection: close\r\n\r\n")
                  .starts_with(ok));
  EXPECT_TRUE(Exchange(port,
                       "POST / HTTP/1.1\r\nAuthorization: Bearer s3cret\r\nContent-Length: 5\r\n"
                       "Connection: close\r\n\r\nthree")
                  .starts_with(ok));
  EXPECT_TRUE(Exchange(port, "GET /no-token HTTP/1.1\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n").starts_with("HTTP/1.1 400 "));
  const int idle = Connect(port);  // one connection stays open
  ASSERT_GE(idle, 0);

  const std::string after = WaitForPage(program, [&](const std::string& page) {
    return Sample(page, "quillmere_connections_open") == 1 &&
           Sample(page, "quillmere_history_records_written_total") -
                   Sample(before, "quillmere_history_records_written_total") ==
               3;
  });
  const auto added = [&](const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  };
  EXPECT_EQ(added("quillmere_messages_total{method=\"GET\",scheme=\"http\"}"), 2u) << after;
  EXPECT_EQ(added("quillmere_messages_total{method=\"POST\",scheme=\"http\"}"), 1u);
  EXPECT_EQ(added("quillmere_messages_total{method=\"GET\",scheme=\"https\"}"), 0u);
  EXPECT_EQ(added("quillmere_refused_total{cause=\"token\"}"), 1u);
  EXPECT_EQ(added("quillmere_refused_total{cause=\"rate\"}"), 0u);
  EXPECT_EQ(added("quillmere_parse_errors_total{status=\"400\"}"), 1u);
  EXPECT_EQ(Sample(after, "quillmere_connections_open"), 1u);
  EXPECT_EQ(added("quillmere_history_records_written_total"), 3u);
  EXPECT_EQ(added("quillmere_history_records_dropped_total"), 0u);
  EXPECT_NE(after.find("# TYPE quillmere_history_records_dropped_total counter\n"),
            std::string::npos);
  EXPECT_EQ(added("quillmere_runlog_lines_total{clock=\"local\"}"), 2u) << "GET messages only";
  EXPECT_EQ(added("quillmere_runlog_lines_total{clock=\"network\"}"), 0u);
  EXPECT_EQ(added("quillmere_clock_request_seconds_count"), 2u);
  EXPECT_EQ(added("quillmere_clock_request_seconds_bucket{le=\"+Inf\"}"), 2u);
  EXPECT_EQ(added("quillmere_console_lines_dropped_total"), 0u);

  ::close(idle);
  program.TearDown();
  const std::string tornDown = program.MetricsPageNow();
  EXPECT_EQ(Sample(tornDown, "quillmere_connections_open"), 0u);
  EXPECT_EQ(tornDown.find("quillmere_history"), std::string::npos) << "no history any more";
  reading = false;
  webThread.join();
}

}  // namespace
}  // namespace quillmere

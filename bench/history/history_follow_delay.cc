// The delay from a message POSTed to one Quillmere to the commit listener of another program on
// the same PostgreSQL history: this tool opens the history itself (OpenHistoryStore, whose
// listening thread hears each batch's NOTIFY, as every Quillmere's does; it writes nothing),
// then POSTs COUNT messages one at a time to HOST:PORT and times each from the send to the
// listener's call with a higher id.
//
//   build/bench/history/history_follow_delay postgresql://… HOST PORT [COUNT]
//
// Prints the p50, p90, p99 and the largest delay in ms. The program's writer gathers messages for
// 50 ms before it commits, so about 50 ms of each delay is that wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Post(const std::string& host, int port, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string request =
      "POST / HTTP/1.1\r\nHost: q\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  ok = ok && send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  while (ok && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillmere;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s postgresql://... HOST PORT [COUNT]\n", argv[0]);
    return 2;
  }
  const int count = argc > 4 ? std::stoi(argv[4]) : 200;
  HistorySettings settings;
  settings.path = argv[1];
  std::string problem;
  auto store = OpenHistoryStore(settings, problem);
  if (!store) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  std::mutex mutex;
  std::condition_variable heard;
  std::int64_t last = 0;
  store->AddCommitListener([&](std::int64_t id) {
    std::lock_guard lock(mutex);
    last = id;
    heard.notify_all();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // listening, and the last id heard
  std::vector<double> delays;
  for (int i = 0; i < count; ++i) {
    std::int64_t before;
    {
      std::lock_guard lock(mutex);
      before = last;
    }
    const auto sent = Clock::now();
    if (!Post(argv[2], std::stoi(argv[3]), "delay " + std::to_string(i))) {
      std::fprintf(stderr, "the POST failed\n");
      return 1;
    }
    std::unique_lock lock(mutex);
    if (!heard.wait_for(lock, std::chrono::seconds(5), [&] { return last > before; })) {
      std::fprintf(stderr, "message %d not heard within 5 s\n", i);
      return 1;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  store->Close(std::chrono::seconds(1));
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<std::size_t>(q * (delays.size() - 1))]; };
  std::printf(
      "POST to the other program's commit listener, %d messages: p50 %.1f ms, p90 %.1f ms,"
      " p99 %.1f ms, max %.1f ms\n",
      count, at(0.5), at(0.9), at(0.99), delays.back());
  return 0;
}

// How many messages a second the history's writer sustains into one store, SQLite file or
// PostgreSQL database alike, through the real store: OpenHistoryStore, OnMessage from one thread,
// batches as the program makes them.
//
//   build/bench/history/history_writer_bench PATH|postgresql://… [COUNT] [SECONDS]
//
// Sends COUNT (default 200000) messages of 40 to 200 bytes, Chinese and English words and
// numbers (the trigram index's cost grows with the variety of trigrams), as fast as
// the queue takes them (the sender waits while the queue is three quarters full, so nothing is
// dropped), then waits for the last commit. Prints one line: messages, seconds, messages per
// second, the mean batch, the writer's CPU seconds (this process's, the sender's included).
// bench/history/pg_writer.sh runs it against a local PostgreSQL beside an SQLite file.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH|postgresql://... [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const long count = argc > 2 ? std::stol(argv[2]) : 200000;
  HistorySettings settings;
  settings.path = path;
  settings.writerNice = 0;
  settings.onProblem = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  std::string problem;
  auto store = OpenHistoryStore(settings, problem);
  if (!store) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  std::mt19937 random(7);
  // Messages as devices and people send them: words and numbers, not letters drawn at random.
  const std::vector<std::string> words = {
      "temperature", "sensor", "door",   "open",    "closed",  "alarm",    "battery", "low",
      "ok",          "hello",  "order",  "shipped", "error",   "warning",  "restart", "backup",
      "done",        "failed", "user",   "login",   "payment", "received", "build",   "deploy",
      "server",      "disk",   "full",   "你好",    "消息",    "收到",     "发送",    "历史",
      "记录",        "测试",   "中文",   "温度",    "门禁",    "报警",     "电量",    "不足",
      "订单",        "已发货", "错误",   "重启",    "备份",    "完成",     "失败",    "用户",
      "登录",        "支付",   "服务器", "磁盘",    "已满",    "今天",     "明天",    "会议",
      "通知",        "仓库",   "设备",   "在线"};
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds();
  for (long i = 0; i < count; ++i) {
    auto message = std::make_shared<ReceivedMessage>();
    message->receivedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    message->method = i % 2 ? "GET" : "POST";
    message->scheme = "http";
    message->peerAddress = "192.168.1." + std::to_string(i % 250);
    message->peerPort = static_cast<std::uint16_t>(40000 + i % 20000);
    std::string text = "message " + std::to_string(i) + " ";
    const std::size_t length = 40 + random() % 160;
    while (text.size() < length) {
      text += words[random() % words.size()];
      text += random() % 4 == 0 ? " " + std::to_string(random() % 1000) + " " : " ";
    }
    message->size = text.size();
    message->text = std::move(text);
    while (store->Stats().queued > settings.queueRecords * 3 / 4) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    store->OnMessage(message);
  }
  while (store->Stats().written + store->Stats().dropped < static_cast<std::uint64_t>(count)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuStart;
  const HistoryStats stats = store->Stats();
  store->Close(std::chrono::seconds(10));
  std::printf(
      "%ld messages in %.2f s: %.0f messages/s, mean batch %.0f, dropped %llu, "
      "process CPU %.2f s\n",
      count, seconds, static_cast<double>(stats.written) / seconds,
      stats.batches ? static_cast<double>(stats.written) / static_cast<double>(stats.batches) : 0.0,
      static_cast<unsigned long long>(stats.dropped), cpu);
  return stats.dropped == 0 ? 0 : 1;
}

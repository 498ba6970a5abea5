// The SQLite history under load and at size: fills a history with mixed Chinese and ASCII
// messages through the real store and writer, then times the searches a user makes of it.
//
//   build/bench/history/history_bench [FOLDER] [COUNT]
//
// FOLDER (default: a new temporary folder, removed at the end) holds history.sqlite3; a file
// already there with at least COUNT (default 1000000) messages is searched as it is, without
// filling it again. Prints:
//   1. filling at full speed (the generator keeps the queue from overflowing): messages per
//      second, the writer thread's CPU time per message, the mean batch it commits;
//   2. the same at a steady 5,000 messages per second for a few seconds;
//   3. the file: size per message, parts of the text index;
//   4. the first page (100 rows, newest first) of each kind of search, the median of 5 runs:
//      targets <= 50 ms for three or more characters, <= 300 ms for two Chinese characters;
//   5. PRAGMA quick_check, which the writer runs when it opens an existing file.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

// Common Chinese characters the messages are made of; the rare ones below are not among them.
constexpr std::string_view kCommon =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子"
    "说产"
    "种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使"
    "点从"
    "业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看"
    "原又"
    "么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员"
    "革位"
    "入常文总次品式活设及管特件长求老头基资边流路级少图山统接知较将组见计别她手角期根论运农指几九区"
    "强放"
    "决西被干做必战先回则任取据处队南给色光门即保治北造百规热领七海口东导器压志世金增争济阶油思术极"
    "交受"
    "联什认六共权收证改清美再采转更单风切打白教速花带安场身车例真务具万每目至达走积示议声报斗完类八"
    "离华"
    "名确才科张信马节话米整空元况今集温传土许步群广石记需段研界拉林律叫且究观越织装影算低持音众书布"
    "复容"
    "儿须际商非验连断深难近矿千周委素技备半办青省列习响约支般史感劳便团往酸历市克何除消构府称太准精"
    "值号"
    "率族维划选标写存候毛亲快效斯院查江型眼王按格养易置派层片始却专状育厂京识适属圆包火住调满县局照"
    "参红"
    "细引听该铁价严";
constexpr std::string_view kRareTwo = "\xE9\x91\xAB\xE7\x8A\x87";                // 鑫犇
constexpr std::string_view kRareThree = "\xE9\x91\xAB\xE7\x8A\x87\xE6\xB7\xBC";  // 鑫犇淼
constexpr const char* kAsciiWords[] = {
    "hello", "world", "order", "status", "temperature", "alarm",   "device", "sensor",
    "ok",    "error", "user",  "login",  "payment",     "shipped", "deploy", "build"};
constexpr int kRareEvery = 100'000;

// Messages of 4 to 12 words, half Chinese (400 words of 2 to 4 common characters, the first
// ones far more frequent, as in real text) and half ASCII words with numbers.
class Messages {
 public:
  explicit Messages(unsigned seed) : random_(seed) {
    std::vector<std::string_view> characters;
    for (std::size_t i = 0; i < kCommon.size(); i += 3) characters.push_back(kCommon.substr(i, 3));
    for (int w = 0; w < 400; ++w) {
      std::string word;
      for (int c = Pick(2, 4); c > 0; --c) {
        word +=
            characters[static_cast<std::size_t>(Pick(0, static_cast<int>(characters.size()) - 1))];
      }
      words_.push_back(std::move(word));
    }
  }

  /// The most frequent Chinese word.
  const std::string& CommonWord() const { return words_[0]; }

  std::shared_ptr<const ReceivedMessage> Next(std::int64_t n) {
    auto message = std::make_shared<ReceivedMessage>();
    std::string text;
    const int tokens = Pick(4, 12);
    for (int t = 0; t < tokens; ++t) {
      if (t > 0) text += ' ';
      if (Pick(0, 1) == 0) {
        const double u = std::uniform_real_distribution<double>(0, 1)(random_);
        text += words_[static_cast<std::size_t>(u * u * u * static_cast<double>(words_.size()))];
      } else {
        text += kAsciiWords[Pick(0, std::size(kAsciiWords) - 1)];
        text += std::to_string(Pick(0, 9999));
      }
    }
    if (n % kRareEvery == 1) text += " " + std::string(kRareThree) + " zqxj";
    message->receivedMs = 1'700'000'000'000 + n * 10;
    message->method = n % 4 == 0 ? "GET" : "POST";
    message->scheme = n % 10 == 0 ? "https" : "http";
    message->peerAddress = n % kRareEvery == 7 ? "192.168.9.9"
                                               : "10.0." + std::to_string(Pick(0, 9)) + "." +
                                                     std::to_string(Pick(1, 20));
    message->peerPort = static_cast<std::uint16_t>(Pick(1024, 65535));
    if (message->method == "GET") message->runLogStamp = message->receivedMs / 1000;
    message->size = text.size();
    message->text = std::move(text);
    return message;
  }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  std::mt19937 random_;
  std::vector<std::string> words_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The CPU time of this process's thread named "history-writer" so far, from the scheduler's
// count in nanoseconds; 0 when there is none.
double WriterCpuSeconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "history-writer") continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double nanoseconds = 0;
    schedstat >> nanoseconds;
    return nanoseconds / 1e9;
  }
  return 0;
}

std::int64_t Count(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t count = 0;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

// Publishes `count` messages: as fast as the writer takes them (`perSecond` 0), else at that
// rate. Prints what the writer did meanwhile.
void Fill(HistoryStore& store, Messages& messages, std::int64_t& n, std::int64_t count,
          int perSecond, const char* what) {
  const HistoryStats before = store.Stats();
  const double cpuBefore = WriterCpuSeconds();
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < count; ++i) {
    if (perSecond > 0) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / perSecond));
    } else {
      while (store.Stats().queued > 10'000)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    store.OnMessage(messages.Next(++n));
  }
  while (store.Stats().queued > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint64_t target = before.written + before.dropped + static_cast<std::uint64_t>(count);
  while (store.Stats().written + store.Stats().dropped < target) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double elapsed = Seconds(Clock::now() - start);
  const double writerCpu = WriterCpuSeconds() - cpuBefore;
  const HistoryStats after = store.Stats();
  const std::uint64_t written = after.written - before.written;
  const std::uint64_t batches = after.batches - before.batches;
  std::printf(
      "%-34s %9.0f msg/s  writer %6.1f us CPU/msg  mean batch %6.0f  dropped %llu\n", what,
      static_cast<double>(written) / elapsed,
      writerCpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(written, 1)),
      static_cast<double>(written) / static_cast<double>(std::max<std::uint64_t>(batches, 1)),
      static_cast<unsigned long long>(after.dropped - before.dropped));
}

struct Timed {
  double medianMs;
  std::size_t rows;
};

Timed FirstPage(HistoryReader& reader, const MessageQuery& query) {
  std::vector<double> times;
  std::vector<StoredMessage> rows;
  for (int run = 0; run < 5; ++run) {
    std::string error;
    const auto start = Clock::now();
    if (!reader.Find(query, rows, error)) std::fprintf(stderr, "find: %s\n", error.c_str());
    times.push_back(Seconds(Clock::now() - start) * 1000);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rows.size()};
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  bool removeFolder = false;
  if (argc > 1) {
    folder = argv[1];
    std::filesystem::create_directories(folder);
  } else {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "history_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    folder = pattern;
    removeFolder = true;
  }
  const std::int64_t count = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  const std::string path = (folder / std::string(kHistoryFileName)).string();
  std::printf("history of %lld messages in %s, %u processors\n\n", static_cast<long long>(count),
              path.c_str(), std::thread::hardware_concurrency());

  const std::int64_t existing = std::filesystem::exists(path) ? Count(path) : 0;
  HistorySettings settings;
  settings.path = path;
  settings.onProblem = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  {
    std::string problem;
    const auto opened = Clock::now();
    auto store = OpenHistoryStore(settings, problem);
    if (!store) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
    std::printf("opened in %.0f ms\n", Seconds(Clock::now() - opened) * 1000);
    Messages messages(1);
    std::int64_t n = existing;
    // The writer checks an existing file before its first write; the figures start after it.
    store->OnMessage(messages.Next(++n));
    while (store->Stats().written + store->Stats().dropped < 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (existing < count) {
      std::printf("1. filling %lld messages\n", static_cast<long long>(count - existing));
      Fill(*store, messages, n, count - existing, 0, "   full speed");
    } else {
      std::printf("1. the file already holds %lld messages\n", static_cast<long long>(existing));
    }
    std::printf("2. steady load\n");
    Fill(*store, messages, n, 15'000, 5'000, "   5,000 messages/s for 3 s");
    Fill(*store, messages, n, 1'000, 100, "   100 messages/s for 10 s");
    store->Close(std::chrono::seconds(10));
  }

  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  auto integer = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  };
  const std::int64_t stored = integer("SELECT count(*) FROM messages");
  const std::int64_t bytes = integer("PRAGMA page_count") * integer("PRAGMA page_size");
  const std::int64_t textBytes = integer("SELECT sum(length(CAST(text AS BLOB))) FROM messages");
  std::printf(
      "3. file: %lld messages, %.1f MiB, %.0f bytes per message (text %.0f bytes), "
      "%lld parts of the text index\n",
      static_cast<long long>(stored), static_cast<double>(bytes) / (1 << 20),
      static_cast<double>(bytes) / static_cast<double>(stored),
      static_cast<double>(textBytes) / static_cast<double>(stored),
      static_cast<long long>(integer("SELECT count(*) FROM message_text_parts")));
  const auto checked = Clock::now();
  integer("PRAGMA quick_check");
  const double quickCheck = Seconds(Clock::now() - checked);
  sqlite3_close(db);

  std::string error;
  auto reader = OpenHistoryReader(path, error);
  if (!reader) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::int64_t lastId = 0;
  reader->LastId(lastId, error);
  struct Search {
    std::string what;
    MessageQuery query;
  };
  auto search = [](std::string text) {
    MessageQuery query;
    query.search = std::move(text);
    return query;
  };
  MessageQuery fromRare;
  fromRare.peer = "192.168.9.9";
  MessageQuery deep;
  deep.beforeId = lastId / 2;
  MessageQuery window;
  window.sinceMs = 1'700'000'000'000 + (lastId / 2) * 10;
  window.untilMs = *window.sinceMs + 60'000;
  const std::string common2 = Messages(1).CommonWord().substr(0, 6);  // its first 2 characters
  const std::string common3 = Messages(1).CommonWord().substr(0, 9);
  const Search searches[] = {
      {"newest page, no search", MessageQuery{}},
      {"page before the middle id", deep},
      {"one minute in the middle", window},
      {"sender seen 10 times", fromRare},
      {"3+ ASCII, common: sensor", search("sensor")},
      {"3+ ASCII, rare: zqxj", search("zqxj")},
      {"3+ ASCII, none: qzqzq", search("qzqzq")},
      {"3 Chinese, rare: 鑫犇淼", search(std::string(kRareThree))},
      {"2-4 Chinese, common: " + Messages(1).CommonWord(), search(Messages(1).CommonWord())},
      {"2 Chinese, common: " + common2, search(common2)},
      {"2 Chinese, rare: 鑫犇", search(std::string(kRareTwo))},
      {"1 character: 是", search(std::string(kCommon.substr(6, 3)))},
  };
  std::printf("4. first page (100 rows, newest first), median of 5 runs\n");
  for (const Search& s : searches) {
    const Timed timed = FirstPage(*reader, s.query);
    std::printf("   %-30s %9.1f ms  %4zu rows\n", s.what.c_str(), timed.medianMs, timed.rows);
  }
  std::printf("   targets: <= 50 ms with three characters or more, <= 300 ms with two Chinese\n");
  std::printf("5. PRAGMA quick_check: %.1f s\n", quickCheck);
  reader.reset();
  if (removeFolder) std::filesystem::remove_all(folder);
  return 0;
}

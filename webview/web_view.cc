/*
 * Serves the web view over HTTP with the HP-Socket engine. Page files, the health check and
 * metrics are answered directly on the engine's worker threads. Token-checked API requests become
 * Jobs, queued for one web thread that owns the history reader and the live stream viewers. The
 * history store's commit listener raises `committed` and wakes that thread, which pushes new rows
 * to each viewer as chunks, paced by each connection's pending send data. A process-wide registry
 * maps each engine server to its Impl so the C callbacks can find it. Stop joins the web thread
 * before tearing down the engine.
 */
#include "webview/web_view.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access/access_token.h"
#include "hpsocket/HPSocket4C.h"
#include "text/ascii.h"
#include "webview/failure_table.h"
#include "webview/web_json.h"
#include "webview/web_page.h"

namespace quillmere {
namespace {

// Allows resources only from the page's own origin and forbids embedding the page in any frame.
constexpr std::string_view kSecurityPolicy = "default-src 'self'; frame-ancestors 'none'";
constexpr std::size_t kDefaultLimit = 100;
constexpr std::size_t kMaxLimit = 1000;
// Rows one viewer read fetches per push; a read that returns this many may have more behind it.
constexpr std::size_t kStreamBatch = 500;
// Bound on the text built for one batch per push.
constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// Bound on waiting API requests; beyond it OnRequest answers 503.
constexpr std::size_t kMaxQueuedJobs = 1000;
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);
// The wait between passes while some viewer lags behind the last commit.
constexpr auto kCatchUpTick = std::chrono::milliseconds(20);
// A viewer whose backlog stays above half the limit this long while messages wait is dropped.
constexpr auto kStalledFor = std::chrono::seconds(5);

using Params = std::map<std::string, std::string>;

// Which web view an engine callback belongs to.
std::mutex registryMutex;
// Engine callbacks receive only the server handle. Start adds an entry here before listening and
// Stop removes it, so the callbacks can reach their Impl.
std::unordered_map<HP_HttpServer, WebView::Impl*> registry;  // guarded by registryMutex

// An address containing ':' is taken as IPv6 and bracketed so the port stays separable: "::1" and
// 8080 give "[::1]:8080".
std::string Endpoint(const std::string& address, unsigned port) {
  const bool v6 = address.find(':') != std::string::npos;
  return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The whole text must parse as an int64 with nothing left over and must not be negative. "",
// "12a", "-3" and overflowing text all give nothing.
std::optional<std::int64_t> ParseId(const std::string& text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end || value < 0) return std::nullopt;
  return value;
}

// One HTTP/1.1 chunk: the size in hex, CRLF, the data, CRLF. "hi" gives "2\r\nhi\r\n". Every
// caller here passes non-empty data; empty data would produce "0\r\n\r\n", which ends a chunked
// body.
std::string Chunk(std::string_view data) {
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace

// State of one running web view. It is touched by the engine's worker threads (OnRequest,
// OnClosed), by the web thread (Run and what it calls), and by Start and Stop. The fields from
// `mutex` to `thread` are shared, either under that lock or as atomics; the fields after `thread`
// belong to the web thread.
struct WebView::Impl {
  enum class StreamKind { kEvents, kJsonLines };

  // One API request handed to the web thread; or the close of a connection.
  struct Job {
    HP_CONNID conn = 0;
    // A close job carries only conn; Handle uses it to forget the viewer.
    bool closed = false;
    std::string path;
    Params params;
    bool keepAlive = true;
    // Kept because streams use chunked encoding, which needs HTTP/1.1.
    bool http11 = true;
  };

  // A live viewer: a connection streaming rows after lastId. Web thread only.
  struct Viewer {
    StreamKind kind = StreamKind::kEvents;
    MessageQuery filter;  // search, method, peer
    // The highest id this viewer has been sent or skipped past; each push reads rows after it.
    std::int64_t lastId = 0;
    // Set when the backlog first rises above half the limit, and cleared once it drains or the
    // viewer is caught up.
    std::optional<std::chrono::steady_clock::time_point> stalledSince;
  };

  WebViewSettings settings;
  HP_HttpServerListener listener = nullptr;
  HP_HttpServer server = nullptr;
  std::uint16_t port = 0;
  FailureTable failures;
  // Start replaces this empty token with the configured one.
  AccessToken token{""};
  // Left at 0 when there is no history; Stop removes the listener only when this is non-zero.
  int commitListener = 0;

  std::mutex mutex;  // guards what follows up to the thread
  std::condition_variable wake;
  std::deque<Job> jobs;
  bool stopping = false;
  // The highest committed id seen so far. It only rises, through the commit listener and
  // StartStream, and the web thread reads it without the lock.
  std::atomic<std::int64_t> committed{0};
  std::atomic<std::size_t> viewerCount{0};          // written by the web thread, for /healthz
  // Connections that became streams. OnRequest refuses further requests on them, and OnClosed
  // turns only their closes into jobs.
  std::unordered_set<HP_CONNID> streamConnections;  // guarded by mutex
  std::thread thread;

  // Web thread only.
  std::unique_ptr<HistoryReader> reader;
  std::string readerProblem;
  std::unordered_map<HP_CONNID, Viewer> viewers;
  std::chrono::steady_clock::time_point lastKeepAlive = std::chrono::steady_clock::now();

  // ------------------------------------------------------------- answers, any thread --

  void Answer(HP_CONNID conn, USHORT status, std::string_view contentType, std::string_view body,
              bool keepAlive, std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The header structs point into `type`, kSecurityPolicy and `extra`, all of which outlive the
    // send call.
    std::vector<HP_THeader> headers;
    const std::string type(contentType);
    headers.push_back({"Content-Type", type.c_str()});
    headers.push_back({"Content-Security-Policy", kSecurityPolicy.data()});
    headers.push_back({"X-Content-Type-Options", "nosniff"});
    headers.push_back({"Referrer-Policy", "no-referrer"});
    headers.push_back({"Cache-Control", "no-store"});
    for (const auto& [name, value] : extra) headers.push_back({name.c_str(), value.c_str()});
    HP_HttpServer_SendResponse(
        server, conn, status, nullptr, headers.data(), static_cast<int>(headers.size()),
        reinterpret_cast<const BYTE*>(body.data()), static_cast<int>(body.size()));
    // When the client did not ask to keep the connection, it is released once the answer is sent.
    if (!keepAlive) HP_HttpServer_Release(server, conn);
  }

  void AnswerJson(HP_CONNID conn, USHORT status, std::string_view body, bool keepAlive,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    Answer(conn, status, "application/json; charset=utf-8", body, keepAlive, std::move(extra));
  }

  // ------------------------------------------------------- engine callbacks, workers --

  void OnRequest(HP_CONNID conn) {
    {
      std::lock_guard lock(mutex);
      // Any further request on a stream connection would land inside the chunked body, so the
      // connection is cut instead.
      if (streamConnections.contains(conn)) {  // a stream's connection carries nothing else
        HP_Server_Disconnect(server, conn, TRUE);
        return;
      }
    }
    const char* method = HP_HttpServer_GetMethod(server, conn);
    const char* rawPath = HP_HttpServer_GetUrlField(server, conn, HUF_PATH);
    const char* rawQuery = HP_HttpServer_GetUrlField(server, conn, HUF_QUERY);
    const bool keepAlive = HP_HttpServer_IsKeepAlive(server, conn) != FALSE;
    // A missing or empty path counts as the root and gets index.html.
    const std::string path = rawPath && *rawPath ? rawPath : "/";
    const bool get = method && std::strcmp(method, "GET") == 0;

    std::string_view contentType;
    // Page files and /healthz need no token.
    if (const WebPageFile* file = FindWebPageFile(path, contentType)) {
      if (!get) return MethodNotAllowed(conn, keepAlive);
      return Answer(conn, 200, contentType, file->bytes, keepAlive);
    }
    if (path == "/healthz") {
      if (!get) return MethodNotAllowed(conn, keepAlive);
      return AnswerJson(conn, 200, Health(), keepAlive);
    }
    // Only the three API paths and /metrics go on to the token check; any other path gets 404
    // before the address is looked at.
    const bool api = path == "/api/messages" || path == "/api/count" || path == "/api/stream";
    if (!api && path != "/metrics") {
      return AnswerJson(conn, 404, ErrorJson("no such page: " + path + " / 没有这个页面"),
                        keepAlive);
    }
    if (!get) return MethodNotAllowed(conn, keepAlive);

    // If the engine cannot give the address, all such requests share the key "?" in the failure
    // table.
    char address[64];
    int addressLength = sizeof address;
    USHORT peerPort = 0;
    std::string peer = "?";
    if (HP_Server_GetRemoteAddress(server, conn, address, &addressLength, &peerPort)) {
      peer = address;
    }
    const auto now = FailureTable::Clock::now();
    // A blocked address is refused before its token is examined, so attempts made while blocked
    // add no failures.
    if (const long long wait = failures.BlockedFor(peer, now); wait > 0) {
      return AnswerJson(conn, 429,
                        ErrorJson("too many wrong tokens from this address: try again later / "
                                  "错误令牌过多，请稍后再试"),
                        keepAlive, {{"Retry-After", std::to_string(wait)}});
    }
    const char* authorization = nullptr;
    HP_HttpServer_GetHeader(server, conn, "Authorization", &authorization);
    const std::optional<std::string_view> presented =
        BearerToken(authorization ? authorization : "");
    // A missing token and a wrong one both count as failures for the address.
    if (!presented || !token.Matches(*presented)) {
      failures.Failed(peer, now);
      return AnswerJson(conn, 401,
                        ErrorJson(presented ? "wrong token / 令牌错误"
                                            : "this needs the token: Authorization: Bearer TOKEN "
                                              "/ 需要令牌"),
                        keepAlive, {{"WWW-Authenticate", "Bearer"}});
    }
    // Metrics are answered here on the worker thread and never queued.
    if (path == "/metrics") {
      if (!settings.metricsText) {
        return AnswerJson(conn, 404, ErrorJson("no metrics here / 没有指标"), keepAlive);
      }
      return Answer(conn, 200, "text/plain; version=0.0.4; charset=utf-8", settings.metricsText(),
                    keepAlive);
    }
    Job job;
    job.conn = conn;
    job.path = path;
    job.params = ParseQuery(rawQuery ? rawQuery : "");
    job.keepAlive = keepAlive;
    job.http11 = HP_HttpServer_GetVersion(server, conn) == HV_1_1;
    {
      std::lock_guard lock(mutex);
      // At most kMaxQueuedJobs requests wait. Past that, the client is told to retry after a
      // second, and the queue does not grow.
      if (jobs.size() < kMaxQueuedJobs) {
        jobs.push_back(std::move(job));
        wake.notify_one();
        return;
      }
    }
    AnswerJson(conn, 503, ErrorJson("busy: try again / 忙，请重试"), keepAlive,
               {{"Retry-After", "1"}});
  }

  void MethodNotAllowed(HP_CONNID conn, bool keepAlive) {
    AnswerJson(conn, 405, ErrorJson("only GET is served here / 只接受 GET"), keepAlive,
               {{"Allow", "GET"}});
  }

  std::string Health() const {
    // A missing callback reads as not running.
    const bool serving = settings.messageServerRunning && settings.messageServerRunning();
    std::string body = std::string("{\"messageServer\":") + (serving ? "true" : "false") +
                       ",\"viewers\":" + std::to_string(viewerCount.load());
    if (settings.history == nullptr) {
      body += ",\"history\":false,\"historyWriting\":false";
    } else {
      const HistoryStats stats = settings.history->Stats();
      body += std::string(",\"history\":true,\"historyWriting\":") +
              (stats.writing ? "true" : "false") + ",\"written\":" + std::to_string(stats.written) +
              ",\"dropped\":" + std::to_string(stats.dropped) +
              ",\"queued\":" + std::to_string(stats.queued);
      if (!stats.problem.empty()) body += ",\"problem\":" + JsonString(stats.problem);
    }
    return body + "}\n";
  }

  void OnClosed(HP_CONNID conn) {
    std::lock_guard lock(mutex);
    // Only closes of stream connections matter to the web thread; erasing here also removes the
    // connection from the set.
    if (streamConnections.erase(conn) == 0) return;
    Job job;
    job.conn = conn;
    job.closed = true;
    jobs.push_back(std::move(job));  // unbounded by count, bounded by the open connections
    wake.notify_one();
  }

  // -------------------------------------------------------------------- web thread --

  void Run() {
    // Starts at -1, below the initial `committed` of 0, so the first wait returns at once and Push
    // runs.
    std::int64_t pushed = -1;  // the commit the last Push looked at
    std::unique_lock lock(mutex);
    while (!stopping) {
      // While some viewer lags, the thread wakes every 20 ms to keep feeding it even without new
      // commits. Otherwise it waits up to a second, which is also how late a keep-alive can be.
      const auto tick = Behind()
                            ? std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpTick)
                            : std::chrono::milliseconds(1000);
      wake.wait_for(lock, tick,
                    [&] { return stopping || !jobs.empty() || committed.load() != pushed; });
      if (stopping) break;
      std::deque<Job> taken;
      // Swapping takes every queued job at once and frees the lock while they are handled, so
      // worker threads can keep queueing.
      taken.swap(jobs);
      lock.unlock();
      for (Job& job : taken) Handle(job);
      // Recorded before Push, so a commit that arrives during Push makes the next wait return at
      // once.
      pushed = committed.load();
      Push();
      KeepAlive();
      lock.lock();
    }
  }

  // Web thread: whether some viewer has not seen the last commit.
  bool Behind() const {
    const std::int64_t last = committed.load();
    return std::any_of(viewers.begin(), viewers.end(),
                       [&](const auto& v) { return v.second.lastId < last; });
  }

  HistoryReader* Reader() {
    // Opened on first need and then kept. ReadFailed and a failed Push read reset it so that the
    // next call reopens it. A failed open leaves its reason in readerProblem for NoHistory.
    if (reader) return reader.get();
    if (settings.history == nullptr) return nullptr;
    reader = settings.history->OpenReader(readerProblem);
    return reader.get();
  }

  void NoHistory(const Job& job) {
    const std::string why =
        settings.history == nullptr
            ? "no history is kept (--no-history, or it could not be opened) "
              "/ 没有保存历史记录"
            : "the history cannot be read: " + readerProblem + " / 无法读取历史记录";
    AnswerJson(job.conn, 503, ErrorJson(why), job.keepAlive);
  }

  void BadRequest(const Job& job, const std::string& why) {
    AnswerJson(job.conn, 400, ErrorJson(why), job.keepAlive);
  }

  // The filters of a request: q, method, from. False after answering 400.
  bool ReadFilter(const Job& job, MessageQuery& query) {
    const auto get = [&](const char* name) -> const std::string* {
      const auto found = job.params.find(name);
      // An empty value counts as absent, so "?q=" sets no search.
      return found == job.params.end() || found->second.empty() ? nullptr : &found->second;
    };
    if (const std::string* q = get("q")) query.search = *q;
    if (const std::string* method = get("method")) {
      // Matched without regard to case and stored in upper case: "get" becomes "GET".
      if (EqualsIgnoreAsciiCase(*method, "GET")) {
        query.method = "GET";
      } else if (EqualsIgnoreAsciiCase(*method, "POST")) {
        query.method = "POST";
      } else {
        BadRequest(job, "invalid method '" + *method + "': expected GET or POST");
        return false;
      }
    }
    if (const std::string* from = get("from")) query.peer = *from;
    if (const std::string* limit = get("limit")) {
      const std::optional<std::int64_t> value = ParseId(*limit);
      // The limit must be between 1 and 1000, so "0" and "1001" get 400.
      if (!value || *value < 1 || *value > static_cast<std::int64_t>(kMaxLimit)) {
        BadRequest(job, "invalid limit '" + *limit + "': expected a number from 1 to 1000");
        return false;
      }
      query.limit = static_cast<std::size_t>(*value);
    } else {
      query.limit = kDefaultLimit;
    }
    return true;
  }

  // An id parameter: nothing when absent, false after answering 400 when malformed.
  bool ReadId(const Job& job, const char* name, std::optional<std::int64_t>& id) {
    const auto found = job.params.find(name);
    // An absent id is fine, but a present empty one ("before=") fails ParseId and gets 400, unlike
    // the filters.
    if (found == job.params.end()) return true;
    id = ParseId(found->second);
    if (!id)
      BadRequest(job, std::string("invalid ") + name + " '" + found->second +
                          "': expected a message id (a whole number)");
    return id.has_value();
  }

  void Handle(Job& job) {
    if (job.closed) {
      // viewerCount mirrors the map so that /healthz can read it from other threads.
      viewers.erase(job.conn);
      viewerCount = viewers.size();
      return;
    }
    // The reader is checked before any parameter, so a missing history answers 503 even to a
    // malformed request.
    HistoryReader* const r = Reader();
    if (r == nullptr) return NoHistory(job);
    MessageQuery query;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> since;
    if (!ReadFilter(job, query) || !ReadId(job, "before", before) || !ReadId(job, "since", since)) {
      return;
    }
    std::string error;
    if (job.path == "/api/count") {
      std::int64_t count = 0;
      if (!r->Count(query, count, error)) return ReadFailed(job, error);
      return AnswerJson(job.conn, 200, "{\"count\":" + std::to_string(count) + "}\n",
                        job.keepAlive);
    }
    const auto follow = job.params.find("follow");
    // /api/stream always streams server-sent events. /api/messages streams JSON lines only with
    // both since and follow=1 or follow=true.
    if (job.path == "/api/stream" || (since && follow != job.params.end() &&
                                      (follow->second == "1" || follow->second == "true"))) {
      return StartStream(job, query, since,
                         job.path == "/api/stream" ? StreamKind::kEvents : StreamKind::kJsonLines);
    }
    std::vector<StoredMessage> rows;
    std::int64_t lastId = 0;
    // The last id is read before Find and reported alongside the page.
    if (!r->LastId(lastId, error)) return ReadFailed(job, error);
    if (since) {
      // With since, rows after that id are returned oldest first.
      query.afterId = *since;
      query.order = MessageQuery::Order::kOldestFirst;
    } else {
      // Otherwise rows before `before` are returned, or before lastId + 1, which starts from the
      // newest, in MessageQuery's default order.
      query.beforeId = before ? *before : lastId + 1;
    }
    if (!r->Find(query, rows, error)) return ReadFailed(job, error);
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) body += ",";
      body += MessageJson(rows[i]);
    }
    body += "],\"next\":";
    // A full page may have more behind it, so next carries the last row's id as the cursor. A
    // short page gives null; for example, limit 100 with 100 rows ending at id 512 gives next 512.
    body += rows.size() == query.limit ? std::to_string(rows.back().id) : "null";
    body += ",\"lastId\":" + std::to_string(lastId) + "}\n";
    AnswerJson(job.conn, 200, body, job.keepAlive);
  }

  void ReadFailed(const Job& job, const std::string& error) {
    reader.reset();  // opened afresh next time
    AnswerJson(job.conn, 503, ErrorJson("the history cannot be read: " + error), job.keepAlive);
  }

  void StartStream(const Job& job, MessageQuery filter, std::optional<std::int64_t> since,
                   StreamKind kind) {
    // Streams are chunked, so an HTTP/1.0 client gets 400.
    if (!job.http11) return BadRequest(job, "a stream needs HTTP/1.1");
    std::string error;
    std::int64_t lastId = 0;
    // reader is non-null here because Handle obtained it from Reader just before.
    if (!reader->LastId(lastId, error)) return ReadFailed(job, error);
    std::int64_t seen = committed.load();
    // Raises committed to at least the store's last id without lowering a higher value set by the
    // listener. compare_exchange_weak reloads `seen` when it fails and may fail spuriously, hence
    // the loop.
    while (seen < lastId && !committed.compare_exchange_weak(seen, lastId)) {
    }
    Viewer viewer;
    viewer.kind = kind;
    viewer.filter = std::move(filter);
    // The client's limit is replaced: streams read kStreamBatch rows per push, oldest first.
    viewer.filter.limit = kStreamBatch;
    viewer.filter.order = MessageQuery::Order::kOldestFirst;
    // Without since, the viewer starts at the current end and sees only new messages; with
    // since=40 it is first sent the rows after 40.
    viewer.lastId = since.value_or(lastId);
    {
      std::lock_guard lock(mutex);
      // Marked as a stream before the headers go out, so a later request on it is refused and its
      // close becomes a job.
      streamConnections.insert(job.conn);
    }
    // The headers go out with an empty body and chunked encoding, which opens the stream.
    // keepAlive is true so the connection is not released, and X-Accel-Buffering: no asks a proxy
    // not to buffer.
    Answer(job.conn, 200,
           kind == StreamKind::kEvents ? "text/event-stream; charset=utf-8"
                                       : "application/x-ndjson; charset=utf-8",
           {}, /*keepAlive=*/true, {{"Transfer-Encoding", "chunked"}, {"X-Accel-Buffering", "no"}});
    // Server-sent events begin with a comment line. JSON lines send nothing, since an empty chunk
    // would end the body.
    const std::string hello = kind == StreamKind::kEvents ? ": quillmere\n\n" : "";
    if (!hello.empty()) SendChunk(job.conn, hello);
    viewers[job.conn] = std::move(viewer);
    viewerCount = viewers.size();
  }

  bool SendChunk(HP_CONNID conn, std::string_view data) {
    const std::string chunk = Chunk(data);
    // False when the engine refuses the send; callers treat that as a dead viewer.
    return HP_Server_Send(server, conn, reinterpret_cast<const BYTE*>(chunk.data()),
                          static_cast<int>(chunk.size())) != FALSE;
  }

  void Drop(HP_CONNID conn) {
    // The set and the map are both cleared here, so the close callback that follows finds nothing
    // and queues no job.
    HP_Server_Disconnect(server, conn, TRUE);
    {
      std::lock_guard lock(mutex);
      streamConnections.erase(conn);
    }
    viewers.erase(conn);
    viewerCount = viewers.size();
  }

  // Sends every viewer what was committed after its last id, as far as its backlog allows.
  void Push() {
    // target is fixed before the loop; commits that arrive later are handled on the next pass.
    const std::int64_t target = committed.load();
    if (viewers.empty()) return;
    HistoryReader* const r = Reader();
    if (r == nullptr) return;
    // Viewers at the same place with the same filter share one read and one text.
    struct Batch {
      std::vector<StoredMessage> rows;
      std::string events;
      std::string lines;
      std::int64_t endId = 0;  // the last row in the texts
      bool complete = false;   // the texts hold every row up to the read's time
    };
    std::map<std::string, Batch> batches;
    const auto now = std::chrono::steady_clock::now();
    std::vector<HP_CONNID> dropped;
    for (auto& [conn, viewer] : viewers) {
      // A caught-up viewer gets nothing and loses any stall mark.
      if (viewer.lastId >= target) {
        viewer.stalledSince.reset();
        continue;
      }
      int pending = 0;
      // A connection the engine can no longer report on is dropped.
      if (!HP_Server_GetPendingDataLength(server, conn, &pending)) {
        dropped.push_back(conn);
        continue;
      }
      // Above the limit the viewer is dropped at once. Above half, nothing is sent, and staying
      // there for more than kStalledFor drops it. With a 1 MiB limit, 600 KiB pending pauses the
      // viewer and 1.1 MiB drops it.
      if (static_cast<std::size_t>(pending) > settings.maxViewerBacklog) {
        dropped.push_back(conn);
        continue;
      }
      if (static_cast<std::size_t>(pending) > settings.maxViewerBacklog / 2) {
        if (!viewer.stalledSince) viewer.stalledSince = now;
        if (now - *viewer.stalledSince > kStalledFor) dropped.push_back(conn);
        continue;
      }
      viewer.stalledSince.reset();
      const MessageQuery& f = viewer.filter;
      // Viewers with the same lastId and filter share one read and one text. '\x1f' separates the
      // fields so that different values cannot run together into the same key. Limit and order are
      // the same for every viewer.
      const std::string key = std::to_string(viewer.lastId) + '\x1f' + f.search + '\x1f' +
                              f.method.value_or("") + '\x1f' + f.peer.value_or("");
      auto [found, fresh] = batches.try_emplace(key);
      Batch& batch = found->second;
      if (fresh) {
        MessageQuery query = f;
        query.afterId = viewer.lastId;
        std::string error;
        if (!r->Find(query, batch.rows, error)) {
          reader.reset();
          // One failed read abandons the whole pass; viewers already sent to keep their new
          // lastId.
          return;  // the next commit or tick tries again with a new reader
        }
      }
      if (batch.rows.empty()) {
        // Nothing after lastId matches this viewer's filter, so it skips ahead to target.
        viewer.lastId = target;
        continue;
      }
      // endId 0 means the texts are not built yet. The first viewer of a batch builds both forms,
      // and later viewers send whichever form they need.
      if (batch.endId == 0) {
        // At most kMaxBatchBytes of text at a time (one message at least), so a reading
        // viewer's backlog stays near the limit's half whatever the messages' sizes.
        for (const StoredMessage& row : batch.rows) {
          // Building stops once the events text reaches 256 KiB, but it always takes at least one
          // row; the lines text holds the same rows.
          if (!batch.events.empty() && batch.events.size() >= kMaxBatchBytes) break;
          const std::string json = MessageJson(row);
          batch.events += "id: " + std::to_string(row.id) + "\ndata: " + json + "\n\n";
          batch.lines += json + "\n";
          batch.endId = row.id;
        }
        // The batch is complete only when every row read went into the texts and the read was not
        // full; a full read of 500 rows may have more behind it.
        batch.complete = batch.endId == batch.rows.back().id && batch.rows.size() < kStreamBatch;
      }
      if (!SendChunk(conn, viewer.kind == StreamKind::kEvents ? batch.events : batch.lines)) {
        dropped.push_back(conn);
        continue;
      }
      // A complete batch moves the viewer to target, or past it to endId. Otherwise it moves to
      // endId, and the next pass continues after the last row sent. Rows 41 to 45, complete with
      // target 50, give 50; a batch cut at row 300 gives 300.
      viewer.lastId = batch.complete ? std::max(batch.endId, target) : batch.endId;
    }
    // Dropping waits until after the loop, because Drop erases from `viewers`.
    for (HP_CONNID conn : dropped) Drop(conn);
  }

  void KeepAlive() {
    const auto now = std::chrono::steady_clock::now();
    // Sends at most every 15 s: a comment line for events or a blank line for JSON lines. A failed
    // send also finds dead connections.
    if (now - lastKeepAlive < kKeepAliveEvery) return;
    lastKeepAlive = now;
    std::vector<HP_CONNID> dropped;
    for (const auto& [conn, viewer] : viewers) {
      if (!SendChunk(conn, viewer.kind == StreamKind::kEvents ? ": keep-alive\n\n" : "\n")) {
        dropped.push_back(conn);
      }
    }
    for (HP_CONNID conn : dropped) Drop(conn);
  }
};

namespace {

WebView::Impl* Find(HP_HttpServer sender) {
  std::lock_guard lock(registryMutex);
  const auto found = registry.find(sender);
  return found == registry.end() ? nullptr : found->second;
}

En_HP_HttpParseResult OnMessageComplete(HP_HttpServer sender, HP_CONNID conn) {
  // A server missing from the registry, as after Stop removes it, makes the callback do nothing.
  if (WebView::Impl* impl = Find(sender)) impl->OnRequest(conn);
  return HPR_OK;
}

En_HP_HttpParseResult OnUpgrade(HP_HttpServer, HP_CONNID, En_HP_HttpUpgradeType) {
  return HPR_ERROR;  // nothing here speaks anything but HTTP
}

En_HP_HandleResult OnClose(HP_HttpServer sender, HP_CONNID conn, En_HP_SocketOperation, int) {
  // Stream closes become jobs; other closes are ignored inside OnClosed.
  if (WebView::Impl* impl = Find(sender)) impl->OnClosed(conn);
  return HR_OK;
}

}  // namespace

WebView::WebView() = default;

WebView::~WebView() {
  Stop();
}

bool WebView::Start(WebViewSettings settings, std::string& error) {
  // Only one start at a time; Stop must run before starting again.
  if (impl_) {
    error = "the web view runs already";
    return false;
  }
  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->token = AccessToken(impl->settings.token);
  impl->listener = Create_HP_HttpServerListener();
  HP_Set_FN_HttpServer_OnMessageComplete(impl->listener, &OnMessageComplete);
  HP_Set_FN_HttpServer_OnUpgrade(impl->listener, &OnUpgrade);
  HP_Set_FN_HttpServer_OnClose(impl->listener, &OnClose);
  impl->server = Create_HP_HttpServer(impl->listener);
  // Two worker threads, at most 1024 connections, and request bodies up to 64 KiB.
  HP_Server_SetWorkerThreadCount(impl->server, 2);
  HP_Server_SetMaxConnectionCount(impl->server, 1024);
  HP_HttpServer_SetMaxBodySize(impl->server, 64 * 1024);
  {
    std::lock_guard lock(registryMutex);
    // Registered before HP_Server_Start, since callbacks can arrive as soon as the server listens.
    registry[impl->server] = impl.get();
  }
  // Undoes the registration and frees both engine objects when listening fails.
  auto undo = [&] {
    {
      std::lock_guard lock(registryMutex);
      registry.erase(impl->server);
    }
    Destroy_HP_HttpServer(impl->server);
    Destroy_HP_HttpServerListener(impl->listener);
  };
  if (!HP_Server_Start(impl->server, impl->settings.bindAddress.c_str(), impl->settings.port)) {
    // errno is saved at once, before building the message can change it.
    const int cause = errno;
    error = "cannot listen on " + Endpoint(impl->settings.bindAddress, impl->settings.port) +
            " for the web view: " + std::strerror(cause);
    undo();
    return false;
  }
  char address[64];
  int length = sizeof address;
  USHORT port = 0;
  // Reads back the bound port, which the system chooses when settings.port is 0. If the address
  // cannot be read, port() stays 0.
  if (HP_Server_GetListenAddress(impl->server, address, &length, &port)) impl->port = port;
  if (HistoryStore* history = impl->settings.history) {
    Impl* raw = impl.get();
    // Runs on whatever thread commits to the store. It raises committed without lowering it, then
    // notifies under the lock so the wake cannot fall between Run's predicate check and its wait.
    impl->commitListener = history->AddCommitListener([raw](std::int64_t lastId) {
      std::int64_t seen = raw->committed.load();
      while (seen < lastId && !raw->committed.compare_exchange_weak(seen, lastId)) {
      }
      std::lock_guard lock(raw->mutex);
      raw->wake.notify_one();
    });
  }
  // The thread gets a raw pointer; impl_ keeps the Impl alive until Stop has joined it.
  impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  impl_ = std::move(impl);
  return true;
}

std::uint16_t WebView::port() const {
  return impl_ ? impl_->port : 0;
}

void WebView::Stop() {
  if (!impl_) return;
  // The listener is removed first, so no commit callback reaches the Impl while it is torn down.
  if (impl_->commitListener != 0)
    impl_->settings.history->RemoveCommitListener(impl_->commitListener);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_one();
  }
  // The web thread is joined before the reader is reset and the engine stopped, so nothing sends
  // or reads after this point.
  impl_->thread.join();
  impl_->reader.reset();
  // The engine is stopped while still registered, so callbacks it makes while stopping still find
  // this Impl.
  HP_Server_Stop(impl_->server);
  {
    std::lock_guard lock(registryMutex);
    registry.erase(impl_->server);
  }
  Destroy_HP_HttpServer(impl_->server);
  Destroy_HP_HttpServerListener(impl_->listener);
  impl_.reset();
}

std::string WebViewAddress(const std::string& bindAddress, std::uint16_t port,
                           const std::string& token) {
  std::string host = bindAddress;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return "http://" + Endpoint(host, port) + "/#token=" + token;
}

}  // namespace quillmere

// The request worker against the recording fake of the engine, with its output lines recorded and
// the run log in a directory of its own.
#include "http/request_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/http_service.h"
#include "output/message_recorder.h"
#include "output/output.h"
#include "output/output_recorder.h"
#include "runlog/run_log.h"
#include "tests/http/alloc_spy.h"
#include "tests/support/fake_engine.h"

namespace quillmere {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kReplyHeadersArg =
    "[\"Accept\": \"text/plain, text/html\", \"Content-Type\": \"text/plain; charset=GBK\", "
    "\"X-Content-Type-Options\": \"nosniff\"]";

// One request as the engine would describe it to the worker.
struct Request {
  Request(std::string method, std::string path, std::string body = {}, bool keepAlive = true,
          bool upgrade = false)
      : method(std::move(method)),
        path(std::move(path)),
        body(std::move(body)),
        keepAlive(keepAlive),
        upgrade(upgrade) {}
  std::string method;
  std::string path;
  std::string body;
  bool keepAlive;
  bool upgrade;
};

// A task as OnMessageComplete submits it: the body a block from malloc that the task owns.
TSocketTask TaskWithBody(HP_HttpServer sender, const std::string& body) {
  BYTE* block = nullptr;
  if (!body.empty()) {
    block = static_cast<BYTE*>(std::malloc(body.size()));
    std::memcpy(block, body.data(), body.size());
  }
  return TSocketTask{&RequestWorker, sender, kConn, block, static_cast<int>(body.size()),
                     TBT_ATTACH,     0,      0};
}

class RequestWorkerTest : public FakeServiceRunLogTest {
 protected:
  // Runs the worker for `request` on kConn of `sender`, its body in the task; frees what the
  // worker left of the task's buffer, as the pool would.
  void Run(const Request& request, HP_HttpServer sender = kServer) {
    fake_hpsocket::Reset();
    // The engine's texts stay valid until the request is answered: here, in the fixture.
    current_ = std::make_unique<Request>(request);
    OnCall(HP_HttpServer_GetMethod,
           [this](HP_HttpServer, HP_CONNID) { return current_->method.c_str(); });
    OnCall(HP_HttpServer_GetUrlField, [this](HP_HttpServer, HP_CONNID, En_HP_HttpUrlField f) {
      return f == HUF_PATH ? current_->path.c_str() : "";
    });
    OnCall(HP_HttpServer_IsUpgrade,
           [this](HP_HttpServer, HP_CONNID) { return current_->upgrade ? TRUE : FALSE; });
    OnCall(HP_HttpServer_IsKeepAlive,
           [this](HP_HttpServer, HP_CONNID) { return current_->keepAlive ? TRUE : FALSE; });
    OnCall(HP_Server_GetRemoteAddress,
           [](HP_Server, HP_CONNID, TCHAR address[], int* length, USHORT* port) {
             constexpr std::string_view kPeer = "192.168.1.7";
             if (address == nullptr || *length <= static_cast<int>(kPeer.size())) {
               *length = static_cast<int>(kPeer.size()) + 1;
               return FALSE;
             }
             kPeer.copy(address, kPeer.size());
             address[kPeer.size()] = '\0';
             *port = 51234;
             return TRUE;
           });
    TSocketTask task = TaskWithBody(sender, request.body);
    RequestWorker(&task);
    std::free(const_cast<BYTE*>(task.buf));
  }

  std::unique_ptr<Request> current_;
  OutputRecorder output_;
  ScopedOutputConsumer useOutput_{output_};
};

TEST_F(RequestWorkerTest, AnswersEachKindOfRequest) {
  struct Case {
    Request request;
    std::optional<std::string> line;    // the output line; none for HEAD
    std::string answer;                 // the body argument of SendResponse
    std::optional<std::string> logged;  // the message of the run-log line, if one is written
  };
  const Case cases[] = {
      // A GET message is the last path segment, logged, shown and echoed.
      {{"GET", "/hello"}, "hello", "\"hello\"", "hello"},
      {{"GET", "/a/b/c"}, "c", "\"c\"", "c"},
      // The path is decoded before it is cut, so an encoded slash separates too.
      {{"GET", "/a/b%2Fc"}, "c", "\"c\"", "c"},
      // Nothing after the last slash: an empty line, an empty log message, an empty body.
      {{"GET", "/"}, "", "null", ""},
      {{"GET", "/dir/"}, "", "null", ""},
      // UTF-8 on the wire, GBK in the program: 你 is C4 E3.
      {{"GET", "/%E4%BD%A0"}, "\xC4\xE3", "\"\xC4\xE3\"", "\xC4\xE3"},
      // A body that a GET carries is taken and ignored.
      {{"GET", "/x", "ignored"}, "x", "\"x\"", "x"},
      // A POST message is the whole decoded body, not cut at "/" and not logged.
      {{"POST", "/p", "a%20b"}, "a b", "\"a b\"", std::nullopt},
      {{"POST", "/p", "a/b"}, "a/b", "\"a/b\"", std::nullopt},
      // "+" is not a blank here.
      {{"POST", "/p", "a+b"}, "a+b", "\"a+b\"", std::nullopt},
      // Only the part before a zero byte counts.
      {{"POST", "/p", std::string("ab\0cd", 5)}, "ab", "\"ab\"", std::nullopt},
      {{"POST", "/p", ""}, "", "null", std::nullopt},
      // Any other method: an empty line and an empty answer, body consumed.
      {{"PUT", "/p", "data"}, "", "null", std::nullopt},
      {{"DELETE", "/p"}, "", "null", std::nullopt},
      // Methods are matched exactly.
      {{"get", "/hello"}, "", "null", std::nullopt},
      // HEAD: no line, no log, an answer without body.
      {{"HEAD", "/hello"}, std::nullopt, "null", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path + " body \"" + c.request.body + "\"");
    std::filesystem::remove(RunLogPath());
    OutputRecorder output;
    ScopedOutputConsumer use(output);
    Run(c.request);

    EXPECT_EQ(output.Lines(),
              c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    EXPECT_THAT(CallsTo("HP_HttpServer_SendResponse"),
                ElementsAre(Call{"HP_HttpServer_SendResponse",
                                 {kServerArg, "7", "200", "\"OK\"", kReplyHeadersArg, "3", c.answer,
                                  std::to_string(c.answer == "null" ? 0 : c.answer.size() - 2)}}));
    EXPECT_THAT(CallsTo("HP_HttpServer_Release"), IsEmpty()) << "kept alive";
    if (c.logged) {
      EXPECT_TRUE(std::regex_match(RunLog(), std::regex("[0-9]{10}=" + *c.logged + "\r\n")))
          << RunLog();
    } else {
      EXPECT_FALSE(std::filesystem::exists(RunLogPath()));
    }
  }
}

// Notes what the run log holds as each output line arrives.
class RunLogAtEachLine final : public OutputConsumer {
 public:
  void Append(std::string_view line) override {
    std::ifstream file(RunLogPath(), std::ios::binary);
    seen.push_back({std::string(line), {std::istreambuf_iterator<char>(file), {}}});
  }
  std::vector<std::pair<std::string, std::string>> seen;  // line, run log at that moment
};

TEST_F(RequestWorkerTest, GetIsLoggedThenShownThenAnswered) {
  RunLogAtEachLine output;
  ScopedOutputConsumer use(output);
  Run({"GET", "/first"});
  std::size_t linesAtAnswer = 0;
  OnCall(HP_HttpServer_SendResponse,
         [&](HP_HttpServer, HP_CONNID, USHORT, LPCSTR, const HP_THeader*, int, const BYTE*, int) {
           linesAtAnswer = output.seen.size();
           return TRUE;
         });
  // Run() resets the hooks, so the answer is watched through the second request only.
  OnCall(HP_HttpServer_GetMethod, [](HP_HttpServer, HP_CONNID) { return "GET"; });
  OnCall(HP_HttpServer_GetUrlField,
         [](HP_HttpServer, HP_CONNID, En_HP_HttpUrlField) { return "/second"; });
  OnCall(HP_HttpServer_IsUpgrade, [](HP_HttpServer, HP_CONNID) { return FALSE; });
  TSocketTask task{&RequestWorker, kServer, kConn, nullptr, 0, TBT_COPY, 0, 0};
  RequestWorker(&task);

  ASSERT_EQ(output.seen.size(), 2u);
  EXPECT_EQ(output.seen[0].first, "first");
  EXPECT_TRUE(std::regex_match(output.seen[0].second, std::regex("[0-9]{10}=first\r\n")))
      << output.seen[0].second;
  EXPECT_EQ(output.seen[1].first, "second");
  EXPECT_TRUE(std::regex_match(output.seen[1].second,
                               std::regex("[0-9]{10}=first\r\n[0-9]{10}=second\r\n")))
      << "a second line follows the first: " << output.seen[1].second;
  EXPECT_EQ(linesAtAnswer, 2u) << "the line is shown before the answer goes out";
}

TEST_F(RequestWorkerTest, ReleasesAConnectionThatIsNotKeptAliveAfterAnsweringIt) {
  for (const char* method : {"GET", "POST", "HEAD", "PUT"}) {
    SCOPED_TRACE(method);
    Run({method, "/m", "b", /*keepAlive=*/false});
    const std::vector<std::string> functions = Functions();
    const std::vector<std::string> tail(functions.end() - 2, functions.end());
    EXPECT_THAT(tail, ElementsAre("HP_HttpServer_SendResponse", "HP_HttpServer_Release"));
    EXPECT_THAT(CallsTo("HP_HttpServer_Release"),
                ElementsAre(Call{"HP_HttpServer_Release", {kServerArg, "7"}}));
  }
}

TEST_F(RequestWorkerTest, AnswersOnTheServerThatSentTheRequest) {
  // A request of the HTTPS server beside the HTTP one: every engine call names its sender.
  const std::string secureArg = Handle(fake_hpsocket::kSecureServer);
  for (const char* method : {"GET", "POST"}) {
    Run({method, "/m", "b", /*keepAlive=*/false}, fake_hpsocket::kSecureServer);
    for (const Call& call : fake_hpsocket::Calls()) {
      ASSERT_FALSE(call.args.empty()) << method;
      EXPECT_EQ(call.args[0], secureArg) << method << " " << call.function;
    }
    EXPECT_THAT(Functions(), testing::Contains("HP_HttpServer_SendResponse")) << method;
  }
}

TEST_F(RequestWorkerTest, ReadsKeepAliveBeforeTheAnswerLetsTheNextRequestIn) {
  // Once answered, the engine parses the next pipelined request, here one that keeps the
  // connection alive; the answered request asked for it to be closed.
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    fake_hpsocket::Reset();
    bool answered = false;
    OnCall(HP_HttpServer_GetMethod, [method](HP_HttpServer, HP_CONNID) { return method; });
    OnCall(HP_HttpServer_GetUrlField,
           [](HP_HttpServer, HP_CONNID, En_HP_HttpUrlField) { return "/m"; });
    OnCall(HP_HttpServer_IsUpgrade, [](HP_HttpServer, HP_CONNID) { return FALSE; });
    OnCall(HP_HttpServer_SendResponse,
           [&](HP_HttpServer, HP_CONNID, USHORT, LPCSTR, const HP_THeader*, int, const BYTE*, int) {
             answered = true;
             return TRUE;
           });
    OnCall(HP_HttpServer_IsKeepAlive,
           [&](HP_HttpServer, HP_CONNID) { return answered ? TRUE : FALSE; });
    TSocketTask task{&RequestWorker, kServer, kConn, nullptr, 0, TBT_COPY, 0, 0};
    RequestWorker(&task);
    EXPECT_THAT(CallsTo("HP_HttpServer_Release"),
                ElementsAre(Call{"HP_HttpServer_Release", {kServerArg, "7"}}));
  }
}

TEST_F(RequestWorkerTest, UpgradeGetsNoAnswerButItsBodyIsStillTaken) {
  Run({"GET", "/chat", "early", /*keepAlive=*/true, /*upgrade=*/true});
  EXPECT_THAT(output_.Lines(), IsEmpty());
  EXPECT_THAT(CallsTo("HP_HttpServer_SendResponse"), IsEmpty());
  EXPECT_THAT(CallsTo("HP_HttpServer_Release"), IsEmpty());
  EXPECT_THAT(CallsTo("HP_HttpServer_GetMethod"), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(RunLogPath()));
}

TEST_F(RequestWorkerTest, ReadsTheBodyOfEveryKindOfTaskBufferAndFreesOnlyAnAttachedOne) {
  struct Case {
    En_HP_TaskBufferType type;
    bool withBody;
    std::string line;
    long frees;  // by the worker
  };
  const Case cases[] = {
      {TBT_ATTACH, true, "a b", 1},  // taken over, and given back once read
      {TBT_COPY, true, "a b", 0},    // the task's copy, which the pool frees
      {TBT_REFER, true, "a b", 0},   // the submitter's bytes
      {TBT_ATTACH, false, "", 0},    // no body: an empty message
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.withBody ? " with a body" : " without"));
    fake_hpsocket::Reset();
    OutputRecorder output;
    ScopedOutputConsumer use(output);
    OnCall(HP_HttpServer_GetMethod, [](HP_HttpServer, HP_CONNID) { return "POST"; });
    OnCall(HP_HttpServer_IsUpgrade, [](HP_HttpServer, HP_CONNID) { return FALSE; });
    TSocketTask task = TaskWithBody(kServer, c.withBody ? "a%20b" : "");
    task.bufType = c.type;
    const BYTE* const given = task.buf;
    {
      alloc_spy::Spy spy;
      RequestWorker(&task);
      const std::vector<std::string> calls = spy.Calls();
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "free"), c.frees);
    }
    EXPECT_THAT(output.Lines(), ElementsAre(c.line));
    ASSERT_EQ(CallsTo("HP_HttpServer_SendResponse").size(), 1u);
    if (c.frees == 0) {
      EXPECT_EQ(task.buf, given) << "what the worker does not own stays with the task";
      std::free(const_cast<BYTE*>(given));
    } else {
      EXPECT_EQ(task.buf, nullptr) << "the pool must not free it again";
    }
  }
}

TEST_F(RequestWorkerTest, NullTaskShowsTheCopyFailureAndTouchesNothing) {
  fake_hpsocket::Reset();
  RequestWorker(nullptr);
  // 转换任务对象失败 in GBK.
  EXPECT_THAT(output_.Lines(),
              ElementsAre("\xD7\xAA\xBB\xBB\xC8\xCE\xCE\xF1\xB6\xD4\xCF\xF3\xCA\xA7\xB0\xDC"));
  EXPECT_THAT(Functions(), IsEmpty());
}

// Every GET and POST message shown is published once, with its fields; the text keeps what GBK
// cannot hold, the run log and the answer keep the GBK bytes.
TEST_F(RequestWorkerTest, PublishesARecordForEachGetAndPost) {
  struct Case {
    Request request;
    HP_HttpServer sender;
    std::string scheme;
    std::string text;  // UTF-8
    std::string gbk;
  };
  const Case cases[] = {
      // 你 and an emoji, which GBK cannot hold: "?" in GBK, kept in the text.
      {{"GET", "/a/%E4%BD%A0%F0%9F%98%80"},
       kServer,
       "http",
       "\xE4\xBD\xA0\xF0\x9F\x98\x80",
       "\xC4\xE3?"},
      {{"POST", "/p", "a%20b"}, fake_hpsocket::kSecureServer, "https", "a b", "a b"},
      // 你 sent as GBK bytes is not UTF-8: the text is the GBK text read back, "?" for each.
      {{"POST", "/p", "%C4%E3"}, kServer, "http", "??", "??"},
  };
  const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path + " " + c.request.body);
    std::filesystem::remove(RunLogPath());
    MessageRecorder records;
    Run(c.request, c.sender);
    ASSERT_EQ(records.Messages().size(), 1u);
    const ReceivedMessage& record = *records.Messages()[0];
    EXPECT_EQ(record.method, c.request.method);
    EXPECT_EQ(record.scheme, c.scheme);
    EXPECT_EQ(record.peerAddress, "192.168.1.7");
    EXPECT_EQ(record.peerPort, 51234);
    EXPECT_EQ(record.text, c.text);
    EXPECT_EQ(record.gbk, c.gbk);
    EXPECT_EQ(record.size, c.text.size());
    EXPECT_FALSE(record.truncated);
    EXPECT_GE(record.receivedMs, before);
    EXPECT_GT(record.sequence, 0u);
    if (c.request.method == "GET") {
      // The run log's clock cannot be reached here: the local clock stamps the line.
      ASSERT_TRUE(record.runLogStamp.has_value());
      EXPECT_EQ(RunLog(), std::to_string(*record.runLogStamp) + "=" + c.gbk + "\r\n");
      EXPECT_FALSE(record.stampFromNetwork);
    } else {
      EXPECT_FALSE(record.runLogStamp.has_value());
    }
  }
  MessageRecorder none;
  for (const char* method : {"HEAD", "PUT"}) Run({method, "/x", "body"});
  EXPECT_TRUE(none.Messages().empty()) << "only GET and POST messages are published";
}

TEST(ReplyHeaders, AcceptThenTheTypeOfTheBodyThatIsNotToBeSniffed) {
  EXPECT_THAT(ReplyHeaders(), ElementsAre(HeaderRecord{"Accept", "text/plain, text/html"},
                                          HeaderRecord{"Content-Type", "text/plain; charset=GBK"},
                                          HeaderRecord{"X-Content-Type-Options", "nosniff"}));
}

}  // namespace
}  // namespace quillmere

// The event handlers and the program-wide HTTP service against the recording fake of the engine.
#include "http/handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/body_buffer.h"
#include "http/http_service.h"
#include "http/request_worker.h"
#include "http/task_pool.h"
#include "metrics/counters.h"
#include "output/output.h"
#include "output/output_recorder.h"
#include "tests/http/alloc_spy.h"
#include "tests/support/fake_engine.h"

namespace quillmere {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The service set up over the fake (so ServerHandle is kServer and the pool is kPool), with every
// output line recorded and the engine's per-connection extra data kept in a table.
class HandlersTest : public FakeServiceTest {
 protected:
  // The fake's extra-data calls are backed by a map, so a record the handlers store with
  // SetConnectionExtra can be read back. A lookup for an id never stored returns FALSE.
  void SetUp() override {
    FakeServiceTest::SetUp();
    OnCall(HP_Server_SetConnectionExtra, [this](HP_Server, HP_CONNID id, PVOID extra) {
      extras_[id] = extra;
      return TRUE;
    });
    OnCall(HP_Server_GetConnectionExtra, [this](HP_Server, HP_CONNID id, PVOID* extra) {
      const auto found = extras_.find(id);
      if (found == extras_.end()) return FALSE;
      *extra = found->second;
      return TRUE;
    });
  }

  // Iterates over a copy, since OnClose writes back into extras_ (it resets a connection's extra
  // to null). Every connection gets OnClose, even one whose extra is null, so records a test left
  // behind are freed before teardown.
  void TearDown() override {
    // Whatever a test left behind goes the way a closing connection's record goes.
    for (const auto& [id, extra] : std::map<HP_CONNID, PVOID>(extras_)) {
      OnClose(kServer, id, SO_CLOSE, 0);
    }
    FakeServiceTest::TearDown();
  }

  // at throws for an id that never got any extra data.
  BodyRecord* RecordOf(HP_CONNID id) { return static_cast<BodyRecord*>(extras_.at(id)); }

  std::map<HP_CONNID, PVOID> extras_;  // the engine's extra data per connection
  OutputRecorder output_;
  ScopedOutputConsumer useOutput_{output_};
};

// ProgramHttpService is one program-wide object, so each test resets the fake first and tears down
// at the end. The order expected here creates the listener before the server and starts the pool
// before any handler is installed.
TEST(HttpService, SetUpCreatesTheServerStartsThePoolAndInstallsTheHandlersInOrder) {
  fake_hpsocket::Reset();
  HttpService& service = ProgramHttpService();
  service.SetUp();
  EXPECT_EQ(service.ServerHandle(), kServer);
  EXPECT_THAT(
      Functions(),
      ElementsAre("Create_HP_HttpServerListener", "Create_HP_HttpServer",
                  "HP_HttpServer_SetMaxBodySize", "Create_HP_ThreadPool", "HP_ThreadPool_Start",
                  "HP_Set_FN_HttpServer_OnAccept", "HP_Set_FN_HttpServer_OnReceive",
                  "HP_Set_FN_HttpServer_OnHeadersComplete", "HP_Set_FN_HttpServer_OnBody",
                  "HP_Set_FN_HttpServer_OnMessageComplete", "HP_Set_FN_HttpServer_OnUpgrade",
                  "HP_Set_FN_HttpServer_OnParseError", "HP_Set_FN_HttpServer_OnClose"));
  // The engine's default thread count, no queue limit, wait when full, the default stack.
  EXPECT_THAT(CallsTo("HP_ThreadPool_Start"),
              ElementsAre(Call{"HP_ThreadPool_Start", {Handle(kPool), "0", "0", "1", "0"}}));
  // The close handler is installed on the listener, not on the server.
  EXPECT_THAT(CallsTo("HP_Set_FN_HttpServer_OnClose"),
              ElementsAre(Call{"HP_Set_FN_HttpServer_OnClose",
                               {Handle(kListener), Handle(reinterpret_cast<void*>(&OnClose))}}));
  service.TearDown();
  fake_hpsocket::Reset();
}

TEST(HttpService, TearDownStopsThePoolBeforeTheServerIsDestroyed) {
  fake_hpsocket::Reset();
  HttpService& service = ProgramHttpService();
  service.SetUp();
  // The reset after SetUp leaves only TearDown's calls in the record.
  fake_hpsocket::Reset();
  service.TearDown();
  // A worker still running would otherwise answer on a destroyed server.
  EXPECT_THAT(fake_hpsocket::Calls(),
              ElementsAre(Call{"HP_ThreadPool_Stop", {Handle(kPool), kInfinite}},
                          Call{"Destroy_HP_HttpServer", {kServerArg}},
                          Call{"Destroy_HP_ThreadPool", {Handle(kPool)}},
                          Call{"Destroy_HP_HttpServerListener", {Handle(kListener)}}));
  EXPECT_EQ(service.ServerHandle(), nullptr);

  fake_hpsocket::Reset();
  service.TearDown();
  // ServerHandle is null after the first teardown, and nothing is released again.
  EXPECT_THAT(Functions(), IsEmpty()) << "a second teardown releases nothing twice";
}

TEST(HttpService, SecureServerSharesTheListenerStartsAndStopsWithTheServerAndGoesAtTearDown) {
  fake_hpsocket::Reset();
  HttpService& service = ProgramHttpService();
  service.SetUp();
  EXPECT_EQ(service.SecureServerHandle(), nullptr) << "none unless asked for";
  fake_hpsocket::Reset();
  // The secure server is created on the same listener and gets the same body limit. Start and
  // StartSecure each start their own server, and Stop stops both.
  service.AddSecureServer();
  EXPECT_EQ(service.SecureServerHandle(), kSecureServer);
  EXPECT_EQ(SchemeOf(kSecureServer), "https");
  EXPECT_EQ(SchemeOf(kServer), "http");
  EXPECT_TRUE(service.Start("127.0.0.1", 8080));
  EXPECT_TRUE(service.StartSecure("127.0.0.1", 8443));
  EXPECT_TRUE(service.Stop());
  EXPECT_THAT(fake_hpsocket::Calls(),
              ElementsAre(Call{"Create_HP_HttpsServer", {Handle(kListener)}},
                          Call{"HP_HttpServer_SetMaxBodySize", {kSecureServerArg, "67108864"}},
                          Call{"HP_Server_Start", {kServerArg, "\"127.0.0.1\"", "8080"}},
                          Call{"HP_Server_Start", {kSecureServerArg, "\"127.0.0.1\"", "8443"}},
                          Call{"HP_Server_Stop", {kServerArg}},
                          Call{"HP_Server_Stop", {kSecureServerArg}}));

  // A failed stop of either one is reported.
  Returns(HP_Server_Stop, {TRUE, FALSE});
  // The fake answers the first stop TRUE and the second FALSE; one failing is enough to make Stop
  // false.
  EXPECT_FALSE(service.Stop());

  fake_hpsocket::Reset();
  // The secure server is destroyed right after the plain one, still after the pool has stopped and
  // before the pool and listener go.
  service.TearDown();
  EXPECT_THAT(fake_hpsocket::Calls(),
              ElementsAre(Call{"HP_ThreadPool_Stop", {Handle(kPool), kInfinite}},
                          Call{"Destroy_HP_HttpServer", {kServerArg}},
                          Call{"Destroy_HP_HttpsServer", {kSecureServerArg}},
                          Call{"Destroy_HP_ThreadPool", {Handle(kPool)}},
                          Call{"Destroy_HP_HttpServerListener", {Handle(kListener)}}));
  EXPECT_EQ(service.SecureServerHandle(), nullptr);
  fake_hpsocket::Reset();
}

// Only the program's own server handle reads "http"; any other handle, null included, reads
// "https".
TEST_F(HandlersTest, SchemeIsHttpOnlyForTheProgramsServer) {
  EXPECT_EQ(SchemeOf(kServer), "http");
  EXPECT_EQ(SchemeOf(reinterpret_cast<HP_HttpServer>(0x777)), "https");
  EXPECT_EQ(SchemeOf(nullptr), "https");
}

// The record is allocated zeroed and stored as the connection's extra data, and accepting prints
// nothing.
TEST_F(HandlersTest, AcceptGivesTheConnectionAZeroedRecord) {
  EXPECT_EQ(OnAccept(kServer, 5, 99), HR_OK);
  ASSERT_NE(RecordOf(5), nullptr);
  EXPECT_EQ(RecordOf(5)->data, nullptr);
  EXPECT_EQ(RecordOf(5)->length, 0);
  EXPECT_EQ(RecordOf(5)->capacity, 0);
  EXPECT_THAT(output_.Lines(), IsEmpty());
}

// The record is malloc'd, then freed when the engine refuses to store it. The accept still returns
// HR_OK, so the connection is not refused.
TEST_F(HandlersTest, AcceptFreesARecordTheEngineWouldNotStore) {
  Returns(HP_Server_SetConnectionExtra, {FALSE});
  alloc_spy::Spy spy;
  EXPECT_EQ(OnAccept(kServer, 5, 99), HR_OK);
  EXPECT_THAT(spy.Calls(), ElementsAre("malloc(16)", "free"));
}

// When allocation fails, a null extra is stored and the accept still succeeds. A body chunk for
// that connection is later dropped with HPR_OK.
TEST_F(HandlersTest, AcceptWithoutMemoryStoresNoRecord) {
  alloc_spy::Spy spy;
  spy.FailAllocations(true);
  EXPECT_EQ(OnAccept(kServer, 5, 99), HR_OK);
  spy.FailAllocations(false);
  EXPECT_EQ(extras_.at(5), nullptr);
  const std::string chunk = "dropped";
  EXPECT_EQ(OnBody(kServer, 5, reinterpret_cast<const BYTE*>(chunk.data()), 7), HPR_OK);
}

// Chunks are appended in order: 10 + 20 + 5 gives a 35-byte body equal to the concatenation.
TEST_F(HandlersTest, BodyChunksCollectInArrivalOrder) {
  OnAccept(kServer, 3, 0);
  const std::string body = std::string(10, 'a') + std::string(20, 'b') + std::string(5, 'c');
  const auto* bytes = reinterpret_cast<const BYTE*>(body.data());
  EXPECT_EQ(OnBody(kServer, 3, bytes, 10), HPR_OK);
  EXPECT_EQ(OnBody(kServer, 3, bytes + 10, 20), HPR_OK);
  EXPECT_EQ(OnBody(kServer, 3, bytes + 30, 5), HPR_OK);
  ASSERT_EQ(RecordOf(3)->length, 35);
  EXPECT_EQ(std::string(RecordOf(3)->data, 35), body);
}

// 63 chunks of 1 MiB plus one of 1 MiB − 1 leave the body one byte short of 64 MiB.
TEST_F(HandlersTest, BodyBeyond64MiBIsRefused) {
  OnAccept(kServer, 7, 0);
  const std::string chunk(1 << 20, 'x');
  const auto* bytes = reinterpret_cast<const BYTE*>(chunk.data());
  for (int i = 0; i < 63; ++i) ASSERT_EQ(OnBody(kServer, 7, bytes, 1 << 20), HPR_OK) << i;
  ASSERT_EQ(OnBody(kServer, 7, bytes, (1 << 20) - 1), HPR_OK);
  // This byte brings the body to exactly 64 MiB, which is still accepted.
  EXPECT_EQ(OnBody(kServer, 7, bytes, 1), HPR_OK) << "exactly 64 MiB is allowed";
  // One byte past 64 MiB is refused with HPR_ERROR and not appended, so the length stays at 64 <<
  // 20.
  EXPECT_EQ(OnBody(kServer, 7, bytes, 1), HPR_ERROR) << "one byte more is not";
  EXPECT_EQ(RecordOf(7)->length, 64 << 20) << "the refused chunk is not kept";
}

// One id the fake does not know (lookup FALSE) and one with a null record. Both are dropped with
// HPR_OK.
TEST_F(HandlersTest, BodyOfAConnectionWithoutRecordIsDropped) {
  const std::string chunk = "lost";
  // Unknown to the engine, and known with no record.
  EXPECT_EQ(OnBody(kServer, 8, reinterpret_cast<const BYTE*>(chunk.data()), 4), HPR_OK);
  extras_[9] = nullptr;
  EXPECT_EQ(OnBody(kServer, 9, reinterpret_cast<const BYTE*>(chunk.data()), 4), HPR_OK);
  // Still null: dropping a chunk does not create a record.
  EXPECT_EQ(extras_[9], nullptr);
}

TEST_F(HandlersTest, CloseFreesTheRecordAndTheBodyItStillHolds) {
  OnAccept(kServer, 4, 0);
  const std::string partial = "part of a request that never completed";
  OnBody(kServer, 4, reinterpret_cast<const BYTE*>(partial.data()),
         static_cast<int>(partial.size()));

  alloc_spy::Spy spy;
  // Freeing order is the data block, then the record. The extra is then reset to null so a later
  // lookup cannot reach freed memory.
  EXPECT_EQ(OnClose(kServer, 4, SO_RECEIVE, 104), HR_OK);
  EXPECT_THAT(spy.Calls(), ElementsAre("free", "free")) << "the data block, then the record";
  EXPECT_EQ(extras_.at(4), nullptr) << "the extra data no longer points at freed memory";
}

TEST_F(HandlersTest, CloseWithoutRecordFreesNothing) {
  extras_[6] = nullptr;
  alloc_spy::Spy spy;
  // Neither a null record nor an id unknown to the fake leads to any free.
  EXPECT_EQ(OnClose(kServer, 6, SO_CLOSE, 0), HR_OK);
  EXPECT_EQ(OnClose(kServer, 60, SO_CLOSE, 0), HR_OK);  // unknown to the engine
  EXPECT_THAT(spy.Calls(), IsEmpty());
}

TEST_F(HandlersTest, ReceiveShowsALineAndEchoesTheBytes) {
  struct Case {
    HP_HttpServer sender;
    HP_CONNID id;
    std::string bytes;
    std::string line;
  };
  const Case cases[] = {
      // No blank between the count and "bytes".
      {kServer, 3, "hello", " > [http,#3,OnReceive] ->(5bytes)"},
      // An empty delivery still shows its line and echoes nothing.
      {kServer, 7, "", " > [http,#7,OnReceive] ->(0bytes)"},
      // Another server's events read "https".
      {reinterpret_cast<HP_HttpServer>(0x777), 12, "x", " > [https,#12,OnReceive] ->(1bytes)"},
  };
  for (const Case& c : cases) {
    // Resetting per case leaves exactly one send in the record. The echo goes back on the sending
    // server and connection id, with the same bytes and length.
    fake_hpsocket::Reset();
    OutputRecorder output;
    ScopedOutputConsumer use(output);
    const auto* data = reinterpret_cast<const BYTE*>(c.bytes.data());
    const int length = static_cast<int>(c.bytes.size());
    EXPECT_EQ(OnReceive(c.sender, c.id, data, length), HR_OK) << c.line;
    EXPECT_THAT(output.Lines(), ElementsAre(c.line));
    EXPECT_THAT(CallsTo("HP_Server_Send"),
                ElementsAre(Call{"HP_Server_Send",
                                 {Handle(c.sender), std::to_string(c.id), "\"" + c.bytes + "\"",
                                  std::to_string(length)}}))
        << c.line;
  }
}

TEST_F(HandlersTest, ReceiveWhoseEchoFailsIsAnErrorOfTheConnection) {
  Returns(HP_Server_Send, {FALSE});
  const std::string bytes = "abc";
  // A failed echo send makes OnReceive return HR_ERROR for that connection.
  EXPECT_EQ(OnReceive(kServer, 2, reinterpret_cast<const BYTE*>(bytes.data()), 3), HR_ERROR);
}

TEST_F(HandlersTest, ParseErrorShowsOnlyTheConnectionAndCountsTheStatusAnswered) {
  // The counter is program-wide, so only its increase is checked. The status counted is the one
  // GetParseErrorStatus reports; the line shows neither the error code nor its description.
  Counter& answered431 = Counters().ParseError(431);
  const std::uint64_t before = answered431.value();
  Returns(HP_HttpServer_GetParseErrorStatus, {USHORT{431}});
  EXPECT_EQ(OnParseError(kServer, 12, 28, "header overflow"), HPR_OK);
  EXPECT_THAT(output_.Lines(), ElementsAre(" > [http,#12,OnParseError]"));
  EXPECT_EQ(answered431.value() - before, 1u);
}

TEST_F(HandlersTest, HeadersCompleteLetsTheBodyFollow) {
  // Headers completing makes no engine call at all.
  EXPECT_EQ(OnHeadersComplete(kServer, 1), HPR_OK);
  EXPECT_THAT(Functions(), IsEmpty());
}

TEST_F(HandlersTest, MessageCompleteSubmitsTheWorkerWithTheBodyAndEmptiesTheRecord) {
  TSocketTask* submitted = nullptr;
  // The submitted task is captured so the test can destroy it, as the pool that took it would.
  OnCall(HP_ThreadPool_Submit_Task, [&](HP_ThreadPool, HP_LPTSocketTask task, DWORD) {
    submitted = task;
    return TRUE;
  });
  OnAccept(kServer, 42, 0);
  const std::string body = "a%20b";
  OnBody(kServer, 42, reinterpret_cast<const BYTE*>(body.data()), 5);
  EXPECT_EQ(OnMessageComplete(kServer, 42), HPR_OK);
  // The body is the task's to free (TBT_ATTACH, 2) with the worker's procedure.
  EXPECT_THAT(CallsTo("Create_HP_SocketTaskObj"),
              ElementsAre(Call{"Create_HP_SocketTaskObj",
                               {Handle(reinterpret_cast<void*>(&RequestWorker)), kServerArg, "42",
                                "\"a%20b\"", "5", "2", "0", "0"}}));
  ASSERT_EQ(CallsTo("HP_ThreadPool_Submit_Task").size(), 1u);
  EXPECT_EQ(CallsTo("HP_ThreadPool_Submit_Task")[0].args[0], Handle(kPool));
  EXPECT_EQ(CallsTo("HP_ThreadPool_Submit_Task")[0].args[2], kInfinite);
  // The record hands over its data pointer and resets, so the task owns the body. Nothing is
  // disconnected or printed on the network thread.
  EXPECT_EQ(RecordOf(42)->data, nullptr) << "the next request starts with an empty record";
  EXPECT_EQ(RecordOf(42)->length, 0);
  EXPECT_THAT(CallsTo("HP_Server_Disconnect"), IsEmpty());
  EXPECT_THAT(output_.Lines(), IsEmpty());

  // Destroying the task also frees the attached body.
  TaskPool::DestroyTask(submitted);

  // A request without a body, or on a connection without a record, comes with none.
  OnMessageComplete(kServer, 42);
  OnMessageComplete(kServer, 43);
  const std::vector<Call> made = CallsTo("Create_HP_SocketTaskObj");
  ASSERT_EQ(made.size(), 3u);
  for (const Call& call : {made[1], made[2]}) {
    EXPECT_EQ(call.args[3], "null");
    EXPECT_EQ(call.args[4], "0");
  }
}

TEST_F(HandlersTest, MessageCompleteAnswersARequestThePoolRefusesAtOnce) {
  // A stopping pool takes nothing; the request is still answered, here on the network thread.
  Returns(HP_ThreadPool_Submit_Task, {FALSE});
  OnCall(HP_HttpServer_GetMethod, [](HP_HttpServer, HP_CONNID) { return "POST"; });
  OnCall(HP_HttpServer_IsUpgrade, [](HP_HttpServer, HP_CONNID) { return FALSE; });
  OnAccept(kServer, 42, 0);
  const std::string body = "late";
  OnBody(kServer, 42, reinterpret_cast<const BYTE*>(body.data()), 4);
  EXPECT_EQ(OnMessageComplete(kServer, 42), HPR_OK);
  EXPECT_EQ(CallsTo("Destroy_HP_SocketTaskObj").size(), 1u);
  EXPECT_THAT(output_.Lines(), ElementsAre("late"));
  ASSERT_EQ(CallsTo("HP_HttpServer_SendResponse").size(), 1u);
  EXPECT_EQ(CallsTo("HP_HttpServer_SendResponse")[0].args[6], "\"late\"");
  EXPECT_THAT(CallsTo("HP_Server_Disconnect"), IsEmpty());
  EXPECT_EQ(RecordOf(42)->length, 0) << "the body was taken";
}

}  // namespace
}  // namespace quillmere

// A complete request whose client goes away before the worker runs: the handlers and the request
// worker over the recording fake, with the engine's connection table modelled (FakeConnections)
// and the run log in a directory of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/handlers.h"
#include "http/http_service.h"
#include "http/task_pool.h"
#include "output/output.h"
#include "output/output_recorder.h"
#include "runlog/run_log.h"
#include "tests/http/alloc_spy.h"
#include "tests/support/fake_connections.h"
#include "tests/support/fake_engine.h"

namespace quillmere {
namespace {

using namespace test_support;
using fake_hpsocket::FakeConnections;
using fake_hpsocket::FakeRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The frees among the heap calls a spy saw.
long Frees(const alloc_spy::Spy& spy) {
  const std::vector<std::string> calls = spy.Calls();
  return std::count(calls.begin(), calls.end(), "free");
}

class ClientGoneTest : public FakeServiceRunLogTest {
 protected:
  void SetUp() override {
    FakeServiceRunLogTest::SetUp();
    // The pool takes every task and runs none: the test runs them when it chooses.
    OnCall(HP_ThreadPool_Submit_Task, [this](HP_ThreadPool, HP_LPTSocketTask task, DWORD) {
      std::lock_guard lock(tasksMutex_);
      tasks_.push_back(task);
      return TRUE;
    });
  }

  // A connection that has received `request` with `body` in full; its worker is queued.
  TSocketTask* Received(HP_CONNID id, const FakeRequest& request, const std::string& body = {}) {
    connections_.Open(id);
    OnAccept(kServer, id, 0);
    if (!body.empty()) {
      OnBody(kServer, id, reinterpret_cast<const BYTE*>(body.data()),
             static_cast<int>(body.size()));
    }
    connections_.Complete(id, request);
    OnMessageComplete(kServer, id);
    std::lock_guard lock(tasksMutex_);
    return tasks_.back();
  }

  // The client closes or resets the connection: OnClose, after which the engine has closed it.
  void ClientLeaves(HP_CONNID id) {
    OnClose(kServer, id, SO_CLOSE, 0);
    connections_.Close(id);
  }

  FakeConnections connections_;
  OutputRecorder output_;
  ScopedOutputConsumer useOutput_{output_};
  std::mutex tasksMutex_;
  std::vector<TSocketTask*> tasks_;  // guarded by tasksMutex_
};

TEST_F(ClientGoneTest, RequestWhoseClientLeavesBeforeItsWorkerRunsIsStillHandled) {
  struct Case {
    FakeRequest request;
    std::string body;
    std::string line;
    std::string logged;  // the run-log line's message, or empty for none
  };
  const Case cases[] = {
      // A GET is shown and logged.
      {{.method = "GET", .path = "/hello"}, "", "hello", "hello"},
      // A POST is shown with its body, which the closed connection's record still held.
      {{.method = "POST", .path = "/msg"}, "a%20b", "a b", ""},
      // A request that asked for the connection to be closed is no different.
      {{.method = "POST", .path = "/msg", .keepAlive = false}, "bye", "bye", ""},
  };
  HP_CONNID id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.body);
    std::filesystem::remove(RunLogPath());
    connections_.Install();
    OutputRecorder output;
    ScopedOutputConsumer use(output);
    TSocketTask* task = Received(id, c.request, c.body);
    {
      alloc_spy::Spy spy;
      ClientLeaves(id);
      EXPECT_EQ(Frees(spy), 1) << "the record goes with the connection; the body is the task's";
    }
    {
      alloc_spy::Spy spy;
      task->fn(task);
      EXPECT_EQ(Frees(spy), c.body.empty() ? 0 : 1) << "the worker gives the body back";
    }
    EXPECT_THAT(output.Lines(), ElementsAre(c.line));
    if (c.logged.empty()) {
      EXPECT_FALSE(std::filesystem::exists(RunLogPath()));
    } else {
      EXPECT_TRUE(std::regex_match(RunLog(), std::regex("[0-9]{10}=" + c.logged + "\r\n")))
          << RunLog();
    }
    EXPECT_EQ(connections_.Refused(id), 1) << "the answer is tried, and dropped by the engine";
    TaskPool::DestroyTask(task);
    ++id;
  }
}

TEST_F(ClientGoneTest, RequestTheEngineForgotShowsNoEmptyLine) {
  // Without the engine's retention the worker can no longer read the request: it shows and logs
  // nothing rather than an empty line, and still gives the body back.
  connections_.Install(/*retention=*/false);
  TSocketTask* task = Received(3, {.method = "GET", .path = "/lost"}, "body");
  ClientLeaves(3);
  alloc_spy::Spy spy;
  task->fn(task);
  EXPECT_EQ(Frees(spy), 1);
  TaskPool::DestroyTask(task);
  EXPECT_THAT(output_.Lines(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(RunLogPath()));
  EXPECT_EQ(connections_.Answered(3) + connections_.Refused(3), 0);
}

TEST_F(ClientGoneTest, WorkerAndCloseAtTheSameTimeNeitherLoseNorDoubleFreeTheBody) {
  // Whichever comes first, the body reaches the worker once and the record and the body are
  // freed once each (the sanitizer builds catch a double free, a leak or a race).
  connections_.Install();
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const HP_CONNID id = 100 + round;
    TSocketTask* task = Received(id, {.method = "POST", .path = "/msg"}, "x%41");
    std::thread worker([task] { task->fn(task); });
    ClientLeaves(id);
    worker.join();
    TaskPool::DestroyTask(task);
  }
  EXPECT_EQ(output_.Lines(), std::vector<std::string>(kRounds, "xA"));
}

TEST_F(ClientGoneTest, ABodyWhoseWorkerNeverRunsGoesWithItsTask) {
  // A pool that stops without running a queued task destroys it, and the body with it.
  connections_.Install();
  TSocketTask* task = Received(4, {.method = "POST", .path = "/msg"}, "never taken");
  ClientLeaves(4);
  alloc_spy::Spy spy;
  TaskPool::DestroyTask(task);
  EXPECT_EQ(Frees(spy), 1);
  EXPECT_THAT(output_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace quillmere

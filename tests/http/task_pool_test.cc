// TaskPool against the recording fake of the engine.
#include "http/task_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "tests/support/fake_engine.h"

namespace quillmere {
namespace {

using namespace test_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both procedures do nothing. Only their addresses matter, because the fake records a function
// pointer as a handle string, and kProcedureArg is the string the tests expect for Procedure.
void Procedure(TSocketTask*) {}
void PlainProcedure(PVOID) {}
const std::string kProcedureArg = Handle(reinterpret_cast<const void*>(&Procedure));

// Each test starts with a created pool. The recording is reset after Create, so Calls() holds only
// what the test itself triggers; without that Reset, Create_HP_ThreadPool would head every
// expected call list.
class TaskPoolTest : public FakeEngineTest {
 protected:
  void SetUp() override {
    FakeEngineTest::SetUp();
    ASSERT_TRUE(pool.Create());
    fake_hpsocket::Reset();
  }
  TaskPool pool;
};

using SubmitTask = TaskPoolTest;
using OmittedWaits = TaskPoolTest;
using Lifecycle = TaskPoolTest;

// Given only procedure, sender and connection, the other task fields reach the engine as a null
// buffer and five zeros (length, buffer type, wparam, lparam), and the submit wait is kInfinite.
TEST_F(SubmitTask, OmittedArgumentsMakeABareTaskAndWaitWithoutLimit) {
  int server = 0;
  EXPECT_TRUE(pool.SubmitTask(&Procedure, &server, 42));
  ASSERT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[0], (Call{"Create_HP_SocketTaskObj",
                              {kProcedureArg, Handle(&server), "42", "null", "0", "0", "0", "0"}}));
  EXPECT_EQ(Calls()[1].function, "HP_ThreadPool_Submit_Task");
  EXPECT_EQ(Calls()[1].args[0], kPoolArg);
  EXPECT_EQ(Calls()[1].args[2], kInfinite);
  EXPECT_THAT(CallsTo("Destroy_HP_SocketTaskObj"), IsEmpty()) << "the pool owns an accepted task";
}

TEST_F(SubmitTask, PassesEveryGivenArgumentInFieldOrder) {
  const BYTE data[] = {'h', 'i'};
  // Arguments map in field order: connection 9, the buffer recorded as its text "hi", length 2,
  // TBT_REFER recorded as 1, wparam 5, lparam -6. The trailing 250 becomes the submit wait, not a
  // task field.
  EXPECT_TRUE(pool.SubmitTask(&Procedure, nullptr, 9, data, 2, TBT_REFER, 5, -6, 250));
  EXPECT_EQ(Calls()[0], (Call{"Create_HP_SocketTaskObj",
                              {kProcedureArg, "null", "9", "\"hi\"", "2", "1", "5", "-6"}}));
  EXPECT_EQ(Calls()[1].args[2], "250");
}

TEST_F(SubmitTask, RefusedTaskIsDestroyed) {
  TSocketTask task{};
  // The fake hands back the address of a local task, so the create, submit and destroy calls can
  // be matched by that one handle.
  fake_hpsocket::OnCall(Create_HP_SocketTaskObj,
                        [&](HP_Fn_SocketTaskProc, PVOID, HP_CONNID, LPCBYTE, INT,
                            En_HP_TaskBufferType, WPARAM, LPARAM) { return &task; });
  // A FALSE from submit means the engine did not take the task, so SubmitTask must destroy the
  // object it made itself.
  Returns(HP_ThreadPool_Submit_Task, {FALSE});
  EXPECT_FALSE(pool.SubmitTask(&Procedure, nullptr, 1));
  EXPECT_THAT(Calls(),
              ElementsAre(Call{"Create_HP_SocketTaskObj",
                               {kProcedureArg, "null", "1", "null", "0", "0", "0", "0"}},
                          Call{"HP_ThreadPool_Submit_Task", {kPoolArg, Handle(&task), kInfinite}},
                          Call{"Destroy_HP_SocketTaskObj", {Handle(&task)}}));
}

TEST_F(SubmitTask, TaskThatCannotBeMadeIsNotSubmitted) {
  // A null task object stops SubmitTask before submit, so nothing needs destroying and the result
  // is false.
  Returns(Create_HP_SocketTaskObj, {nullptr});
  EXPECT_FALSE(pool.SubmitTask(&Procedure, nullptr, 1));
  EXPECT_THAT(Functions(), ElementsAre("Create_HP_SocketTaskObj"));
}

// What SubmitOrRun's procedure saw: the task's connection and buffer, and whether the buffer was
// taken over (as the request worker takes its body).
struct Seen {
  int runs = 0;
  HP_CONNID connID = 0;
  std::string bytes;
};
// A global, because TakingProcedure is passed as a plain function pointer with no captures; each
// case resets it.
Seen seen;
// Copies the buffer, then frees it and nulls task->buf, so destroying the task afterwards has no
// block left to free; a null buf gives empty bytes.
void TakingProcedure(TSocketTask* task) {
  ++seen.runs;
  seen.connID = task->connID;
  seen.bytes.assign(reinterpret_cast<const char*>(task->buf), task->buf ? task->bufLen : 0);
  std::free(const_cast<BYTE*>(task->buf));
  task->buf = nullptr;
}

// A malloc'd copy with no terminator; ownership passes to SubmitOrRun with the call.
BYTE* Block(std::string_view bytes) {
  auto* block = static_cast<BYTE*>(std::malloc(bytes.size()));
  std::memcpy(block, bytes.data(), bytes.size());
  return block;
}

TEST_F(SubmitTask, SubmitOrRunQueuesOrElseRunsHereAndTheBlockIsFreedOnce) {
  struct Case {
    const char* what;
    BOOL accepted;  // the pool's answer
    bool made;      // the task object could be made
    bool withPool;  // a pool is held
    int runsHere;   // the procedure ran in the caller
  };
  // Only an accepted task defers the procedure; refusal, a failed task object and a missing pool
  // each run it once in the caller.
  const Case cases[] = {
      {"accepted: the pool owns the task and runs it later", TRUE, true, true, 0},
      {"refused: run here, then destroyed with its block", FALSE, true, true, 1},
      {"no task object: run here on one of the stack", TRUE, false, true, 1},
      {"no pool: run here", TRUE, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_hpsocket::Reset();
    seen = {};
    // A local pool rather than the fixture's, so the no-pool case can skip Create.
    TaskPool local;
    if (c.withPool) {
      ASSERT_TRUE(local.Create());
    }
    TSocketTask* queued = nullptr;
    // The hook keeps the task only when accepting, so queued stays null unless something is
    // pending for the pool's thread.
    fake_hpsocket::OnCall(HP_ThreadPool_Submit_Task,
                          [&](HP_ThreadPool, HP_LPTSocketTask task, DWORD) {
                            if (c.accepted) queued = task;
                            return c.accepted;
                          });
    if (!c.made) Returns(Create_HP_SocketTaskObj, {nullptr});
    local.SubmitOrRun(&TakingProcedure, nullptr, 7, Block("body"), 4);
    EXPECT_EQ(seen.runs, c.runsHere);
    if (queued != nullptr) {
      // The accepted task was made with buffer type recorded as 2, so the task, not the caller,
      // owns the block.
      EXPECT_EQ(CallsTo("Create_HP_SocketTaskObj")[0].args[5], "2") << "TBT_ATTACH";
      // Plays the pool's thread: run the procedure, then destroy the task, whose buf the procedure
      // already nulled.
      TakingProcedure(queued);  // the pool's thread
      TaskPool::DestroyTask(queued);
    }
    // By here the procedure has run exactly once in every case, seeing connection 7 and the four
    // bytes.
    EXPECT_EQ(seen.connID, 7u);
    EXPECT_EQ(seen.bytes, "body");
    // A block the procedure leaves is freed with the task (the sanitizer builds see a leak).
    local.SubmitOrRun(&Procedure, nullptr, 8, Block("left"), 4);
    // In the accepted case the hook replaced queued with the connection-8 task, whose untouched
    // block is freed by destroying it; in the other cases SubmitOrRun had to free it.
    if (queued != nullptr && queued->connID == 8) TaskPool::DestroyTask(queued);
  }
}

TEST_F(OmittedWaits, PassInfinite) {
  struct Case {
    std::function<bool(TaskPool&)> call;
    Call reaches;
  };
  const std::string plain = Handle(reinterpret_cast<const void*>(&PlainProcedure));
  // An explicit wait, including 0, passes through unchanged; only an omitted wait becomes
  // kInfinite.
  const Case cases[] = {
      {[](TaskPool& p) { return p.Stop(); }, {"HP_ThreadPool_Stop", {kPoolArg, kInfinite}}},
      {[](TaskPool& p) { return p.Stop(500); }, {"HP_ThreadPool_Stop", {kPoolArg, "500"}}},
      {[](TaskPool& p) { return p.Submit(&PlainProcedure, nullptr); },
       {"HP_ThreadPool_Submit", {kPoolArg, plain, "null", kInfinite}}},
      {[](TaskPool& p) { return p.Submit(&PlainProcedure, nullptr, 0); },
       {"HP_ThreadPool_Submit", {kPoolArg, plain, "null", "0"}}},
  };
  for (const Case& c : cases) {
    // Reset per case so ElementsAre sees exactly the one call that case makes.
    fake_hpsocket::Reset();
    EXPECT_TRUE(c.call(pool));
    EXPECT_THAT(Calls(), ElementsAre(c.reaches));
  }
}

TEST_F(Lifecycle, StartPassesItsFourValues) {
  // TRP_WAIT_FOR is recorded as 1; all four Start values and the thread count reach the engine as
  // given.
  EXPECT_TRUE(pool.Start(0, 0, TRP_WAIT_FOR, 0));
  EXPECT_TRUE(pool.AdjustThreadCount(8));
  EXPECT_THAT(Calls(), ElementsAre(Call{"HP_ThreadPool_Start", {kPoolArg, "0", "0", "1", "0"}},
                                   Call{"HP_ThreadPool_AdjustThreadCount", {kPoolArg, "8"}}));
}

TEST_F(Lifecycle, DestroyOnlyWhatIsHeldAndOnlyOnce) {
  // The first Destroy clears the held handle, so the second reaches nothing.
  pool.Destroy();
  pool.Destroy();
  EXPECT_THAT(Calls(), ElementsAre(Call{"Destroy_HP_ThreadPool", {kPoolArg}}));
}

TEST_F(Lifecycle, CreateReplacesTheHandleWithoutStoppingTheOldPool) {
  const HP_ThreadPool second = reinterpret_cast<HP_ThreadPool>(0x9002);
  // The fake's next Create_HP_ThreadPool returns this distinct handle; the old pool gets neither
  // Stop nor Destroy, and only the new handle is destroyed later.
  Returns(Create_HP_ThreadPool, {second});
  EXPECT_TRUE(pool.Create());
  pool.Destroy();
  EXPECT_THAT(Calls(), ElementsAre(Call{"Create_HP_ThreadPool", {}},
                                   Call{"Destroy_HP_ThreadPool", {Handle(second)}}));
}

TEST_F(Lifecycle, FailedCreateLeavesNoPoolAndLaterCallsReachNothing) {
  // After a failed Create no handle is held: every call returns false or a default (SS_STOPPED,
  // zero queue size, TRP_CALL_FAIL) without reaching the engine.
  Returns(Create_HP_ThreadPool, {nullptr});
  EXPECT_FALSE(pool.Create());
  fake_hpsocket::Reset();
  EXPECT_FALSE(pool.Start(0, 0, TRP_WAIT_FOR, 0));
  EXPECT_FALSE(pool.Stop());
  EXPECT_FALSE(pool.Submit(&PlainProcedure, nullptr));
  EXPECT_FALSE(pool.SubmitTask(&Procedure, nullptr, 1));
  EXPECT_FALSE(pool.AdjustThreadCount(2));
  EXPECT_FALSE(pool.HasStarted());
  EXPECT_EQ(pool.GetState(), SS_STOPPED);
  EXPECT_EQ(pool.GetQueueSize(), 0u);
  EXPECT_EQ(pool.GetRejectedPolicy(), TRP_CALL_FAIL);
  pool.Destroy();
  EXPECT_THAT(Calls(), IsEmpty());
}

TEST_F(Lifecycle, QueriesReturnTheEnginesValues) {
  // Each query forwards the engine's answer unchanged.
  Returns(HP_ThreadPool_GetState, {SS_STARTED});
  Returns(HP_ThreadPool_GetThreadCount, {6});
  Returns(HP_ThreadPool_GetMaxQueueSize, {100});
  Returns(HP_ThreadPool_GetRejectedPolicy, {TRP_WAIT_FOR});
  EXPECT_EQ(pool.GetState(), SS_STARTED);
  EXPECT_EQ(pool.GetThreadCount(), 6u);
  EXPECT_EQ(pool.GetMaxQueueSize(), 100u);
  EXPECT_EQ(pool.GetRejectedPolicy(), TRP_WAIT_FOR);
}

TEST(CopyTask, CopiesTheWholeTask) {
  int sender = 0;
  // Fields in declaration order: procedure, sender, connection 77, one-byte buffer, length 1,
  // TBT_REFER, wparam 3, lparam -4.
  const TSocketTask task{&Procedure, &sender,   77, reinterpret_cast<LPCBYTE>("x"),
                         1,          TBT_REFER, 3,  -4};
  TSocketTask record{};
  ASSERT_TRUE(TaskPool::CopyTask(&task, record));
  // The copy matches the source byte for byte.
  EXPECT_EQ(std::memcmp(&record, &task, sizeof(TSocketTask)), 0);
}

TEST(CopyTask, NullTaskLeavesTheRecordUntouched) {
  TSocketTask record{};
  record.connID = 5;
  // A null task returns false before any field of the record is written.
  EXPECT_FALSE(TaskPool::CopyTask(nullptr, record));
  EXPECT_EQ(record.connID, 5u);
  EXPECT_EQ(record.sender, nullptr);
}

}  // namespace
}  // namespace quillmere

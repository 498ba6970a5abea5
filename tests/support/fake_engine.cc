/*
 * Gives every test a freshly reset fake and, for service tests, the program-wide HTTP service set
 * up over it with the set-up calls wiped; the run-log fixture deletes the run log before each
 * test.
 */
#include "tests/support/fake_engine.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "http/http_service.h"
#include "runlog/run_log.h"

namespace quillmere::test_support {

void FakeEngineTest::SetUp() {
  fake_hpsocket::Reset();
}

void FakeEngineTest::TearDown() {
  fake_hpsocket::Reset();
}

void FakeServiceTest::SetUp() {
  FakeEngineTest::SetUp();
  ProgramHttpService().SetUp();
  // Resetting after set-up leaves a test only its own calls, and drops any hooks set during
  // set-up.
  fake_hpsocket::Reset();
}

void FakeServiceTest::TearDown() {
  ProgramHttpService().TearDown();
  FakeEngineTest::TearDown();  // frees the task objects the fake made
}

TemporaryRunLog* FakeServiceRunLogTest::runLog_ = nullptr;

void FakeServiceRunLogTest::SetUpTestSuite() {
  runLog_ = new TemporaryRunLog("http_service");
}

void FakeServiceRunLogTest::TearDownTestSuite() {
  delete runLog_;
  runLog_ = nullptr;
}

void FakeServiceRunLogTest::SetUp() {
  std::filesystem::remove(RunLogPath());
  FakeServiceTest::SetUp();
}

std::string FakeServiceRunLogTest::RunLog() {
  std::ifstream file(RunLogPath(), std::ios::binary);
  // A missing file leaves the stream failed, so the range and the text are empty.
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace quillmere::test_support

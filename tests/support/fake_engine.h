// The fixtures of the tests that run the HTTP layer over the recording fake of the engine
// (fake_hpsocket.h) instead of the real one: the fake's names and the argument texts its log
// writes for its handles, a fixture that gives every test a fresh fake, one with the
// program-wide HTTP service set up over it, and one that adds a run log of the suite's own.
//
// `using namespace test_support;` in a test's namespace brings the names in. Every fixture runs
// on the test's thread; the fake itself is safe from any thread.
#ifndef QUILLMERE_TESTS_SUPPORT_FAKE_ENGINE_H
#define QUILLMERE_TESTS_SUPPORT_FAKE_ENGINE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_hpsocket.h"
#include "tests/support/temporary_run_log.h"

namespace quillmere::test_support {

using fake_hpsocket::Call;
using fake_hpsocket::Calls;
using fake_hpsocket::CallsTo;
using fake_hpsocket::Functions;
using fake_hpsocket::Handle;
using fake_hpsocket::kListener;
using fake_hpsocket::kPool;
using fake_hpsocket::kSecureServer;
using fake_hpsocket::kServer;
using fake_hpsocket::OnCall;
using fake_hpsocket::Returns;

/// The fake's handles as its log writes them.
inline const std::string kServerArg = Handle(kServer);
inline const std::string kSecureServerArg = Handle(kSecureServer);
inline const std::string kListenerArg = Handle(kListener);
inline const std::string kPoolArg = Handle(kPool);
/// INFINITE, the wait without limit, as the log writes it.
inline const std::string kInfinite = "4294967295";
/// The connection the tests talk about when one is enough.
inline constexpr HP_CONNID kConn = 7;

/// A fresh fake for every test: no calls logged, no hooks, before and after.
class FakeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

/// The program-wide service (ProgramHttpService) set up over the fake, so its server is kServer
/// and its pool kPool, with the calls of the set-up forgotten; torn down after the test.
class FakeServiceTest : public FakeEngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

/// FakeServiceTest with the run log in a folder of the suite's own (TemporaryRunLog), emptied
/// before every test.
class FakeServiceRunLogTest : public FakeServiceTest {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  /// The bytes of the run log; empty when there is none.
  static std::string RunLog();

 private:
  static TemporaryRunLog* runLog_;
};

}  // namespace quillmere::test_support

#endif  // QUILLMERE_TESTS_SUPPORT_FAKE_ENGINE_H

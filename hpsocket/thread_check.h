// Checks of the engine's thread contracts: where a header says which thread may call a function,
// the function asserts it, as muduo's EventLoop::assertInLoopThread does. Active in debug builds
// (NDEBUG not defined) and in the sanitizer builds (hpsocket/CMakeLists.txt defines
// QUILLMERE_THREAD_CHECKS=1 for them, whose tsan preset is RelWithDebInfo); compiled out of
// release builds, where they cost nothing.
//
//   QUILLMERE_ASSERT_THREAD(serial_.running_here(), "the connection's strand");
//   QUILLMERE_ASSERT_THREAD(InNetworkThread(), "a network thread");
//
// A broken contract prints the contract and where it was broken, and aborts.
//
// Threads: any.
#ifndef QUILLMERE_HPSOCKET_THREAD_CHECK_H
#define QUILLMERE_HPSOCKET_THREAD_CHECK_H

#include <cstdio>
#include <cstdlib>

#include "hpsocket/thread_role.h"

#ifndef QUILLMERE_THREAD_CHECKS
#ifdef NDEBUG
#define QUILLMERE_THREAD_CHECKS 0
#else
#define QUILLMERE_THREAD_CHECKS 1
#endif
#endif

namespace quillmere {

/// True when this build checks thread contracts.
inline constexpr bool kThreadChecks = QUILLMERE_THREAD_CHECKS != 0;

[[noreturn]] inline void ThreadContractBroken(const char* contract, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: thread contract broken: must run on %s\n", file, line, contract);
  std::abort();
}

/// True on a server's worker thread (it runs connection events).
inline bool InNetworkThread() {
  return CurrentThreadRole() == ThreadRole::kNetwork;
}

}  // namespace quillmere

#if QUILLMERE_THREAD_CHECKS
#define QUILLMERE_ASSERT_THREAD(holds, contract) \
  ((holds) ? void(0) : ::quillmere::ThreadContractBroken(contract, __FILE__, __LINE__))
#else
#define QUILLMERE_ASSERT_THREAD(holds, contract) ((void)0)
#endif

#endif  // QUILLMERE_HPSOCKET_THREAD_CHECK_H

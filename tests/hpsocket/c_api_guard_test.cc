// No exception crosses the C interface: Guarded turns one into the failure result and errno.
#include "hpsocket/c_api_guard.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "hpsocket/HPSocket4C.h"

namespace quillmere::c_api {
namespace {

// Each case pairs a way of throwing with the errno that Guarded must leave behind: ENOMEM for
// bad_alloc, EAGAIN for a system_error carrying it, and EFAULT for anything else.
TEST(CApiGuard, AnExceptionBecomesTheFailureResultWithErrno) {
  struct Case {
    const char* name;
    void (*raise)();
    int error;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, ENOMEM},
      {"a thread that cannot start",
       [] { throw std::system_error(EAGAIN, std::generic_category()); }, EAGAIN},
      {"anything else", [] { throw std::runtime_error("?"); }, EFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing errno before every call means the check below can only pass if Guarded itself wrote
    // the value, not an earlier round.
    errno = 0;
    EXPECT_EQ(Guarded<BOOL>(FALSE,
                            [&]() -> BOOL {
                              c.raise();
                              return TRUE;
                            }),
              FALSE);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    // On success this body returns &errno, which is never null, so a nullptr result can only be
    // the fallback.
    EXPECT_EQ(Guarded<void*>(nullptr,
                             [&]() -> void* {
                               c.raise();
                               return &errno;
                             }),
              nullptr);
    EXPECT_EQ(errno, c.error);
    errno = 0;
    // The void form has no failure result, so errno alone shows that the exception was caught.
    Guarded([&] { c.raise(); });
    EXPECT_EQ(errno, c.error);
  }
  // When nothing is thrown, the body's 7 comes back rather than the -1 fallback.
  EXPECT_EQ(Guarded<int>(-1, [] { return 7; }), 7) << "a body that returns gives its result";
}

}  // namespace
}  // namespace quillmere::c_api

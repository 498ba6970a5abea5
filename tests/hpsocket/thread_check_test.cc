// The thread-contract checks (hpsocket/thread_check.h): a strand knows when the calling thread
// runs it, and a broken contract stops the program where the checks are on.
#include "hpsocket/thread_check.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "hpsocket/serial_queue.h"

namespace quillmere {
namespace {

struct Owner : std::enable_shared_from_this<Owner> {
  SerialQueue queue;
  auto Keep() {
    return [this] { return std::shared_ptr<void>(shared_from_this()); };
  }
};

TEST(ThreadCheck, AStrandIsRunningHereOnlyInsideItsOwnHandlers) {
  if (!kThreadChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
  asio::io_context io;
  auto a = std::make_shared<Owner>();
  auto b = std::make_shared<Owner>();
  std::promise<bool> posted_a, posted_b, dispatched, nested;
  a->queue.Post(io, a->Keep(), [&] {
    posted_a.set_value(a->queue.running_here());
    posted_b.set_value(b->queue.running_here());
    // A handler of one strand that runs another's inline (a completion dispatched from it):
    // inside, only the inner one runs here; after it, the outer one again.
    b->queue.Dispatch(io, b->Keep(), [&] {
      nested.set_value(b->queue.running_here() && !a->queue.running_here());
    });
    dispatched.set_value(a->queue.running_here() && !b->queue.running_here());
  });
  std::thread runner([&] { io.run(); });
  runner.join();
  EXPECT_TRUE(posted_a.get_future().get());
  EXPECT_FALSE(posted_b.get_future().get());
  EXPECT_TRUE(nested.get_future().get());
  EXPECT_TRUE(dispatched.get_future().get());
  EXPECT_FALSE(a->queue.running_here()) << "outside every handler";
}

TEST(ThreadCheckDeathTest, ABrokenContractStopsTheProgramNamingIt) {
  if (!kThreadChecks) GTEST_SKIP() << "thread checks are compiled out of this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SerialQueue queue;
  EXPECT_DEATH(QUILLMERE_ASSERT_THREAD(queue.running_here(), "the connection's strand"),
               "thread contract broken: must run on the connection's strand");
  EXPECT_DEATH(QUILLMERE_ASSERT_THREAD(InNetworkThread(), "a network thread"),
               "must run on a network thread");
}

}  // namespace
}  // namespace quillmere

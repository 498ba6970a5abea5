// The connection's strand: handlers one at a time and in order, whoever hands them over, and
// none left behind (or run) when the io_context goes away first.
#include "hpsocket/serial_queue.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

// What a connection is to its queue: the owner the handlers keep alive.
struct Owner : std::enable_shared_from_this<Owner> {
  SerialQueue queue;
  std::atomic<int> inside{0};    // handlers running now
  std::atomic<int> overlaps{0};  // times a handler found another running
  std::vector<int> order;        // handlers' numbers in the order they ran (strand only)

  auto Keep() {
    return [this] { return std::shared_ptr<void>(shared_from_this()); };
  }
  // A handler that notes it ran, and whether another ran at the same time.
  auto Note(int number) {
    return [self = shared_from_this(), number] {
      if (self->inside.fetch_add(1) != 0) self->overlaps.fetch_add(1);
      self->order.push_back(number);
      self->inside.fetch_sub(1);
    };
  }
};

TEST(SerialQueue, HandlersFromManyThreadsRunOneAtATimeEachThreadsInOrder) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&io] { io.run(); });

  auto owner = std::make_shared<Owner>();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int number = t * kEach + i;
        // Completion handlers dispatch, other threads post: both kinds interleave here.
        if (i % 2 == 0) {
          owner->queue.Post(io, owner->Keep(), owner->Note(number));
        } else {
          owner->queue.Dispatch(io, owner->Keep(), owner->Note(number));
        }
      }
    });
  }
  for (std::thread& p : posters) p.join();
  std::atomic<bool> last{false};
  owner->queue.Post(io, owner->Keep(), [&last] { last = true; });
  while (!last) std::this_thread::yield();
  work.reset();
  for (std::thread& r : runners) r.join();

  EXPECT_EQ(owner->overlaps.load(), 0);
  ASSERT_EQ(owner->order.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);  // each thread's handlers in the order it gave them
  for (int number : owner->order) {
    const int t = number / kEach;
    EXPECT_EQ(number % kEach, next[t]) << "thread " << t;
    next[t] = number % kEach + 1;
  }
}

TEST(SerialQueue, PostNeverRunsInTheCallerAndDispatchRunsAtOnceWhenIdle) {
  asio::io_context io;
  auto owner = std::make_shared<Owner>();
  owner->queue.Post(io, owner->Keep(), owner->Note(1));
  EXPECT_TRUE(owner->order.empty()) << "Post ran the handler in its caller";
  io.run();
  EXPECT_EQ(owner->order, std::vector<int>{1});

  io.restart();
  owner->queue.Dispatch(io, owner->Keep(), owner->Note(2));
  EXPECT_EQ(owner->order, (std::vector<int>{1, 2})) << "an idle queue runs a dispatch at once";

  // A dispatch while a handler runs waits its turn behind it.
  owner->queue.Post(io, owner->Keep(), [o = owner.get(), &io] {
    o->queue.Dispatch(io, o->Keep(), o->Note(4));
    o->order.push_back(3);
  });
  io.run();
  EXPECT_EQ(owner->order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueue, WaitingHandlersAreDroppedUnrunWhenTheIoContextGoesFirst) {
  std::weak_ptr<Owner> gone;
  bool ran = false;
  {
    asio::io_context io;
    auto owner = std::make_shared<Owner>();
    gone = owner;
    for (int i = 0; i < 3; ++i) {
      owner->queue.Post(io, owner->Keep(),
                        [self = owner->shared_from_this(), &ran] { ran = true; });
    }
    owner.reset();
    EXPECT_FALSE(gone.expired()) << "waiting handlers keep their owner";
  }  // the io_context goes with the drain job unrun
  EXPECT_FALSE(ran);
  EXPECT_TRUE(gone.expired()) << "the handlers were not freed, or they hold their owner for ever";
}

TEST(WordLock, KeepsCountersExactUnderContention) {
  WordLock lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        std::lock_guard guard(lock);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 400000);
}

}  // namespace
}  // namespace quillmere

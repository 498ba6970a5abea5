#include "output/received_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "output/message_recorder.h"

namespace quillmere {
namespace {

using namespace std::chrono_literals;

ReceivedMessage Post(std::string text) {
  ReceivedMessage message;
  message.method = "POST";
  message.scheme = "http";
  message.size = text.size();
  message.gbk = text;
  message.text = std::move(text);
  return message;
}

// Every subscriber gets the one shared record, with the sequence number the publisher returned;
// numbers rise by one per record; a record published with nobody listening still takes one.
TEST(PublishMessage, EverySubscriberGetsTheSameNumberedRecord) {
  const std::uint64_t unheard = PublishMessage(Post("nobody"));
  MessageRecorder first;
  MessageRecorder second;
  const std::uint64_t a = PublishMessage(Post("a"));
  const std::uint64_t b = PublishMessage(Post("b"));
  EXPECT_EQ(a, unheard + 1);
  EXPECT_EQ(b, a + 1);
  ASSERT_EQ(first.Messages().size(), 2u);
  ASSERT_EQ(second.Messages().size(), 2u);
  EXPECT_EQ(first.Messages()[0], second.Messages()[0]);  // shared, not copied
  EXPECT_EQ(first.Messages()[0]->sequence, a);
  EXPECT_EQ(first.Messages()[1]->text, "b");
}

// A subscriber that has unsubscribed hears nothing more, and unsubscribing waits for a delivery
// under way, so the subscriber can be destroyed right after.
TEST(PublishMessage, UnsubscribeWaitsForTheDeliveryUnderWay) {
  struct Slow final : MessageSubscriber {
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    void OnMessage(const std::shared_ptr<const ReceivedMessage>&) noexcept override {
      entered.set_value();
      std::this_thread::sleep_for(100ms);
      finished = true;
    }
  } slow;
  SubscribeMessages(&slow);
  std::thread publisher([] { PublishMessage(Post("slow")); });
  slow.entered.get_future().wait();
  UnsubscribeMessages(&slow);
  EXPECT_TRUE(slow.finished);
  publisher.join();
  MessageRecorder after;
  PublishMessage(Post("later"));  // `slow` would set its promise twice and throw
  EXPECT_EQ(after.Messages().size(), 1u);
}

// Records from several threads all arrive, each number once.
TEST(PublishMessage, NumbersAreUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  MessageRecorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) PublishMessage(Post("x"));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> numbers;
  for (const auto& message : recorder.Messages()) numbers.insert(message->sequence);
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quillmere

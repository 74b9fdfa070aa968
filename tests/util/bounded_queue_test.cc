#include "util/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace agent::util {
namespace {

using Item = std::unique_ptr<int>;

TEST(BoundedQueueTest, FullAndClosedOutcomesLeaveRefusedItemsWithTheCaller) {
  BoundedQueue<Item> queue(2);
  EXPECT_EQ(queue.TryPush(std::make_unique<int>(1)), QueueResult::kOk);
  EXPECT_EQ(queue.Push(std::make_unique<int>(2)), QueueResult::kOk);

  Item refused = std::make_unique<int>(3);
  EXPECT_EQ(queue.TryPush(std::move(refused)), QueueResult::kFull);
  ASSERT_NE(refused, nullptr);

  queue.Close();
  EXPECT_EQ(queue.Push(std::move(refused)), QueueResult::kClosed);
  EXPECT_EQ(queue.TryPush(std::move(refused)), QueueResult::kClosed);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, 3);
  EXPECT_EQ(queue.Size(), 2u);
}

TEST(BoundedQueueTest, DrainsInOrderAfterCloseThenReportsTheEnd) {
  BoundedQueue<Item> queue(3);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(queue.Push(std::make_unique<int>(i)), QueueResult::kOk);
  queue.Close();
  for (int i = 1; i <= 3; ++i) {
    std::optional<Item> item = queue.Pop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(**item, i);
  }
  EXPECT_FALSE(queue.Pop().has_value());
  EXPECT_TRUE(queue.PopAll().empty());
  EXPECT_FALSE(queue.PopUntil(std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

TEST(BoundedQueueTest, PopAllTakesEverythingInOrderAndMakesRoom) {
  BoundedQueue<Item> queue(2);
  ASSERT_EQ(queue.Push(std::make_unique<int>(1)), QueueResult::kOk);
  ASSERT_EQ(queue.Push(std::make_unique<int>(2)), QueueResult::kOk);
  std::deque<Item> taken = queue.PopAll();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(*taken[0], 1);
  EXPECT_EQ(*taken[1], 2);
  EXPECT_EQ(queue.TryPush(std::make_unique<int>(3)), QueueResult::kOk);
  EXPECT_EQ(queue.Size(), 1u);
}

TEST(BoundedQueueTest, PopUntilGivesUpAtTheDeadline) {
  BoundedQueue<int> queue(1);
  EXPECT_FALSE(queue.PopUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
  ASSERT_EQ(queue.Push(7), QueueResult::kOk);
  EXPECT_EQ(queue.PopUntil(std::chrono::steady_clock::now()), 7);
}

// A producer blocked on a full queue is released by either a pop or a close.
TEST(BoundedQueueTest, BlockedPushIsReleasedByPopAndByClose) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "close" : "pop");
    BoundedQueue<int> queue(1);
    ASSERT_EQ(queue.Push(1), QueueResult::kOk);
    std::atomic<bool> returned = false;
    QueueResult result = QueueResult::kFull;
    std::thread producer([&] {
      result = queue.Push(2);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << "Push returned while the queue was full";
    if (by_close) {
      queue.Close();
    } else {
      EXPECT_EQ(queue.Pop(), 1);
    }
    producer.join();
    EXPECT_EQ(result, by_close ? QueueResult::kClosed : QueueResult::kOk);
    EXPECT_EQ(queue.Pop(), by_close ? 1 : 2);
  }
}

TEST(BoundedQueueTest, BlockedPopIsReleasedByClose) {
  BoundedQueue<int> queue(1);
  std::optional<int> popped = 0;
  std::thread consumer([&] { popped = queue.Pop(); });
  queue.Close();
  consumer.join();
  EXPECT_FALSE(popped.has_value());
}

}  // namespace
}  // namespace agent::util

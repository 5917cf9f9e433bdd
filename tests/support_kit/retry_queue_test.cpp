#include "ventrel/support/retry_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ventrel::support::RetryQueue;

// Polls `done` until it holds or a generous deadline passes.
template <class Condition>
bool eventually(Condition done) {
  for (const auto start = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - start < 20s;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(RetryQueue, ATaskIsTriedAgainUntilItSucceedsOrItsTimeIsUp) {
  // Time enough for three tries on a loaded machine; the hopeless task below waits it out.
  RetryQueue queue(RetryQueue::Limits{10, 1ms, 4ms, std::chrono::seconds(3)});
  std::atomic<int> tries = 0;
  std::atomic<int> gave_up = 0;
  ASSERT_TRUE(queue.add([&] { return ++tries == 3; }, [&] { ++gave_up; }));
  // A task being tried is not pending: wait for its third try, then for the queue to empty.
  EXPECT_TRUE(eventually([&] { return tries >= 3; }));
  EXPECT_TRUE(eventually([&] { return queue.pending() == 0; }));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(gave_up, 0);

  std::atomic<int> hopeless = 0;
  ASSERT_TRUE(queue.add(
      [&] {
        ++hopeless;
        return false;
      },
      [&] { ++gave_up; }));
  EXPECT_TRUE(eventually([&] { return gave_up == 1; }));
  EXPECT_TRUE(eventually([&] { return queue.pending() == 0; }));
  EXPECT_GT(hopeless, 1);
  EXPECT_EQ(gave_up, 1);
}

TEST(RetryQueue, HoldsAtMostItsLimitOfTasks) {
  RetryQueue queue(RetryQueue::Limits{2, 1h, 1h, std::chrono::hours(1)});
  EXPECT_TRUE(queue.add([] { return true; }));
  EXPECT_TRUE(queue.add([] { return true; }));
  EXPECT_FALSE(queue.add([] { return true; }));
  EXPECT_EQ(queue.pending(), 2u);
}

}  // namespace

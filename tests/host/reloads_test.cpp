#include "host/reloads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A run that waits until let go, counting the runs that started.
struct HeldWork {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int released = 0;  // runs allowed to finish

  void operator()() {
    std::unique_lock lock(mutex);
    const int mine = ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started >= n; });
  }
  void release_one() {
    const std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
};

// Fifty requests while a run goes on leave exactly one more run, which starts only after the
// first ends; the requesters return at once.
TEST(Coalesced, RequestsDuringARunFoldIntoOnePendingRun) {
  HeldWork work;
  host::Coalesced reloads([&] { work(); });
  std::thread first([&] { reloads.run(); });
  work.wait_started(1);

  std::vector<std::thread> later;
  for (int i = 0; i < 50; ++i) later.emplace_back([&] { reloads.run(); });
  for (auto& t : later) t.join();  // all returned while the first run is still held
  EXPECT_EQ(work.started, 1);

  work.release_one();
  work.wait_started(2);  // the pending run, started by the first caller
  reloads.run();         // asked during the second run: one more pending
  work.release_one();
  work.wait_started(3);
  work.release_one();
  first.join();
  EXPECT_EQ(work.started, 3);

  // Nothing running: a request runs at once, on the caller's thread.
  work.release_one();
  reloads.run();
  EXPECT_EQ(work.started, 4);
}

}  // namespace

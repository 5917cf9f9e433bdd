#include "ventrel/support/parallel.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A process narrowed to a few cores (taskset, a container's cpuset) gets a thread per core
// it may run on, not per core the machine has.
TEST(ParallelCores, FollowTheAffinityMask) {
  cpu_set_t original;
  CPU_ZERO(&original);
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  EXPECT_EQ(ventrel::parallel::cores(), allowed.size());
  // Run on a thread of its own: the mask is per thread, and it then leaves the test's alone.
  for (const std::size_t narrowed : {std::size_t{1}, std::size_t{2}}) {
    if (narrowed > allowed.size()) continue;
    unsigned cores = 0, threads = 0;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < narrowed; ++i) CPU_SET(allowed[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      cores = ventrel::parallel::cores();
      threads = ventrel::parallel::threads_for(1000);
    }).join();
    EXPECT_EQ(cores, narrowed) << narrowed << " cores allowed";
    EXPECT_EQ(threads, narrowed) << narrowed << " cores allowed";
  }
}

TEST(ParallelForEachIndex, CallsEveryIndexOnceWithWorkersBelowTheCount) {
  for (const unsigned threads : {1u, 3u, 8u}) {
    std::vector<std::atomic<int>> calls(500);
    std::atomic<bool> worker_in_range = true;
    ventrel::parallel::for_each_index(calls.size(), threads, [&](std::size_t i, unsigned worker) {
      calls[i].fetch_add(1);
      if (worker >= threads) worker_in_range = false;
    });
    std::size_t once = 0;
    for (const auto& c : calls) once += c.load() == 1;
    EXPECT_EQ(once, calls.size()) << threads << " threads";
    EXPECT_TRUE(worker_in_range) << threads << " threads";
  }
}

}  // namespace

/*
 * Work is shared through one atomic counter: the calling thread and its helpers each draw the next
 * index until the count is used up, so a slow item holds up no fixed share of the rest.
 */
#include "ventrel/support/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ventrel::parallel {

unsigned cores() {
  // More threads than that only take turns on the same cores, and each turn costs a switch.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned threads_for(std::size_t items, unsigned limit) {
  unsigned threads = cores();
  if (limit != 0) threads = std::min(threads, limit);
  // The lower bound of 1 holds even for no items; 3 items on 8 cores give 3.
  return static_cast<unsigned>(std::clamp<std::size_t>(items, 1, threads));
}

void for_each_index(std::size_t count, unsigned threads,
                    const std::function<void(std::size_t, unsigned)>& body) {
  std::atomic<std::size_t> next{0};
  const auto work = [&](unsigned worker) {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed))
      body(i, worker);
  };
  // Declared after `next` and `work`, so its threads are joined before what they refer to is
  // destroyed.
  std::vector<std::jthread> helpers;
  const unsigned extra = threads > 1 && count > 1 ? threads - 1 : 0;
  helpers.reserve(extra);
  for (unsigned w = 1; w <= extra; ++w) helpers.emplace_back(work, w);
  work(0);
}

}  // namespace ventrel::parallel

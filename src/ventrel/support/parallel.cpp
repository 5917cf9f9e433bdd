/*
 * Runs indexed work on the calling thread and helper threads that all draw indexes from one shared
 * counter until it passes the count.
 */
#include "ventrel/support/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ventrel::parallel {

unsigned threads_for(std::size_t items, unsigned limit) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (limit != 0) threads = std::min(threads, limit);
  // No items still gives 1 thread; 3 items on 8 hardware threads give 3.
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
  // Declared after the counter and the lambda, so the joins in its destructor finish before either
  // goes away.
  std::vector<std::jthread> helpers;
  const unsigned extra = threads > 1 && count > 1 ? threads - 1 : 0;
  helpers.reserve(extra);
  for (unsigned w = 1; w <= extra; ++w) helpers.emplace_back(work, w);
  work(0);
}

}  // namespace ventrel::parallel

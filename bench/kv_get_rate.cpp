// The yardstick for /api/current_user: raw key-value gets of one missing key from many
// threads over one shared connection, as the host's workers make them.
//   kv_get_rate NATS_URL THREADS SECONDS
// Prints "requests/s p99_ms".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ventrel/nats/key_value.hpp"

// Starts the threads against one common deadline and lets each time its gets into a vector of its
// own, so recording a latency takes no lock. After the joins the vectors are merged and sorted for
// the percentile. The rate is the number of samples over the requested seconds, and a failed get
// changes only the exit status, not the count.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv_get_rate NATS_URL THREADS SECONDS\n");
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::atoi(argv[3]));
  auto client = ventrel::nats::connect(argv[1]);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  auto bucket = ventrel::nats::open_bucket(*client, "ventrel_sessions");
  if (!bucket) bucket = ventrel::nats::create_bucket(*client, "ventrel_sessions");
  if (!bucket) {
    std::fprintf(stderr, "%s\n", bucket.error().message.c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + seconds;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::atomic<bool> failed = false;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      auto& mine = latencies[static_cast<std::size_t>(t)];
      while (Clock::now() < end) {
        const auto start = Clock::now();
        // An absent key is a successful result holding no value, so only a real error sets the
        // flag.
        if (!ventrel::nats::get_value(*bucket, "benchmarkbenchmarkbenchmark0000")) failed = true;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      // The NATS C library keeps per-thread memory, which a thread it did not create has to
      // release before ending.
      nats_ReleaseThreadMemory();
    });
  for (auto& thread : pool) thread.join();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  // Integer arithmetic keeps the index below the size: 200 samples give index 198, a single one
  // gives 0.
  const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100];
  std::printf("%.0f %.2f\n", static_cast<double>(all.size()) / static_cast<double>(seconds.count()),
              p99);
  return failed ? 1 : 0;
}

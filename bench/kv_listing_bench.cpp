// Times the listing of a kv resource without a key (`fetch_resource_json`: the JSON the
// operation answers with) on buckets of 10 to 10,000 entries, beside the one-consumer floor:
// the bare nats.c read of the same bucket's latest values through one ordered consumer
// (`kvStore_WatchAll` to its end-of-initial-values marker). The listing is timed cold (a
// host keeping nothing: every entry read and parsed), first (a host's first listing of the
// bucket, which also starts its live view), live (from the view, the bucket unchanged) and
// moved (from the view, right after one entry was written), and live listings answered in a
// second to 16 threads at once. All run in turn in the same
// rounds against one nats-server started for the run; the report gives medians and ratios
// to the floor. The keys-then-one-get-per-key reading of old is timed once per size from
// 1,000 entries for reference.
//   kv_listing_bench [ROUNDS]

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/content/yaml_readers.hpp"
#include "ventrel/nats/key_value.hpp"
#include "ventrel/resource/fetch.hpp"
#include "ventrel/resource/listing.hpp"
#include "ventrel/support/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ventrel::testing::NatsServer;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// An answer as a bucket holds it: about 300 bytes of JSON.
std::string answer(int i) {
  return R"({"id":")" + std::to_string(1000000 + i) +
         R"(","question_id":"/orders/kit","alternative":"Place the order","state":"open",)"
         R"("responses":{"name":"Ann Example","email":"ann@example.org","kit":"soldering",)"
         R"("note":"More soldering evenings, please"},"created_at":1700000000000,)"
         R"("chain_hash":"3f0c9d5e2b7a41c8a6f0e1d2c3b4a5968778695a4b3c2d1e0f9e8d7c6b5a4930"})";
}

// The floor: every latest value read through one ordered consumer, copied out.
std::size_t floor_read(kvStore* store) {
  kvWatchOptions options;
  kvWatchOptions_Init(&options);
  options.IgnoreDeletes = true;
  kvWatcher* watcher = nullptr;
  if (kvStore_WatchAll(&watcher, store, &options) != NATS_OK) std::abort();
  std::vector<std::string> values;
  for (;;) {
    kvEntry* entry = nullptr;
    if (kvWatcher_Next(&entry, watcher, 5000) != NATS_OK) std::abort();
    if (entry == nullptr) break;
    values.emplace_back(static_cast<const char*>(kvEntry_Value(entry)),
                        static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
  }
  kvWatcher_Destroy(watcher);
  return values.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const auto& client = NatsServer::shared().client();
  ventrel::server::AppState state{client, nullptr, nullptr, nullptr, "", "", ""};
  std::printf("kv listing beside the one-consumer floor, %d rounds alternated, %u cores\n", rounds,
              std::thread::hardware_concurrency());
  std::printf("%8s %9s %8s %6s %9s %6s %8s %6s %9s %10s %13s\n", "entries", "floor_ms", "cold_ms",
              "ratio", "first_ms", "ratio", "live_ms", "ratio", "moved_ms", "live_16/s",
              "keys+gets_ms");
  for (const int entries : {10, 100, 1000, 10000}) {
    const auto name = ventrel::testing::unique_name("bench_listing");
    const auto bucket = ventrel::nats::create_bucket(client, name);
    if (!bucket) std::abort();
    for (int i = 0; i < entries; ++i)
      if (!ventrel::nats::put_value(*bucket, "k" + std::to_string(i), answer(i))) std::abort();
    auto spec = ventrel::yaml::read_document<ventrel::content::ResourceSpec>(
        "{source: {kind: kv, bucket: " + name + "}, public: true}");
    if (!spec) std::abort();

    // Cold: a host keeping nothing reads the bucket and parses every entry. First: the
    // first listing of a host that keeps views, which reads the same and goes on following
    // the bucket. Live: later listings from that view, the bucket unchanged; moved: the
    // listing right after one entry was written (timed from the write's acknowledgement).
    ventrel::server::AppState cold = state;
    cold.resources.listings = nullptr;
    ventrel::server::AppState live = state;
    live.resources.listings = std::make_shared<ventrel::resource::Listings>();
    const auto listing = [&](const ventrel::server::AppState& with) {
      auto text = ventrel::resource::fetch_resource_json(with, *spec, {});
      if (!text) std::abort();
      return text->size();
    };
    std::vector<double> floor_ms, cold_ms, first_ms, live_ms, moved_ms;
    listing(cold);  // warm every path once
    listing(live);
    floor_read(bucket->store());
    int moves = 0;
    for (int r = 0; r < rounds; ++r) {
      // Alternate which goes first, so neither always meets the other's aftermath.
      for (int turn = 0; turn < 5; ++turn) {
        const int which = (turn + r) % 5;
        if (which == 0) {
          const auto start = Clock::now();
          if (floor_read(bucket->store()) != static_cast<std::size_t>(entries)) std::abort();
          floor_ms.push_back(ms_since(start));
        } else if (which == 1) {
          const auto start = Clock::now();
          listing(cold);
          cold_ms.push_back(ms_since(start));
        } else if (which == 2) {
          ventrel::server::AppState first = state;
          first.resources.listings = std::make_shared<ventrel::resource::Listings>();
          const auto start = Clock::now();
          listing(first);
          first_ms.push_back(ms_since(start));
        } else if (which == 3) {
          for (int i = 0; i < 5; ++i) {
            const auto start = Clock::now();
            listing(live);
            live_ms.push_back(ms_since(start));
          }
        } else {
          const int key = moves++ % entries;
          if (!ventrel::nats::put_value(*bucket, "k" + std::to_string(key), answer(key)))
            std::abort();
          const auto start = Clock::now();
          listing(live);
          moved_ms.push_back(ms_since(start));
        }
      }
    }
    // Live listings of the one bucket from 16 threads at once, for a second.
    std::atomic<long> answered{0};
    {
      std::atomic<bool> going{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
          while (going) {
            listing(live);
            ++answered;
          }
          nats_ReleaseThreadMemory();
        });
      std::this_thread::sleep_for(std::chrono::seconds(1));
      going = false;
      for (auto& thread : threads) thread.join();
    }
    double one_by_one = 0;
    if (entries >= 1000) {
      const auto start = Clock::now();
      const auto keys = ventrel::nats::list_keys(*bucket);
      if (!keys) std::abort();
      for (const auto& key : *keys)
        if (!ventrel::nats::get_value(*bucket, key)) std::abort();
      one_by_one = ms_since(start);
    }
    const double f = median(floor_ms);
    const double c = median(cold_ms);
    const double fi = median(first_ms);
    const double l = median(live_ms);
    std::printf("%8d %9.2f %8.2f %6.2f %9.2f %6.2f %8.3f %6.2f %9.3f %10ld %13.1f\n", entries, f, c,
                c / f, fi, fi / f, l, l / f, median(moved_ms), answered.load(), one_by_one);
  }
  nats_ReleaseThreadMemory();
  return 0;
}

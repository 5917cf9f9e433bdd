// Times the listing of a kv resource without a key (`fetch_resource_json`: the JSON the
// operation answers with) on buckets of 1,000 and 10,000 entries, beside the one-consumer
// floor: the bare nats.c read of the same bucket's latest values through one ordered
// consumer (`kvStore_WatchAll` to its end-of-initial-values marker). The listing is timed as
// the host makes it (kept: entries unchanged since the previous listing are not parsed
// again) and cold (every entry parsed, as a bucket's first listing is). All run in turn in
// the same rounds against one nats-server started for the run; the report gives medians and
// ratios to the floor. The keys-then-one-get-per-key reading it replaced is timed once per
// size for reference.
//   kv_listing_bench [ROUNDS]

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/content/yaml_form.hpp"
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
  // As the host keeps them: a listing parses only entries written since the last one.
  state.resources.listings = std::make_shared<ventrel::resource::Listings>();
  std::printf("kv listing beside the one-consumer floor, %d rounds alternated, %u cores\n", rounds,
              std::thread::hardware_concurrency());
  std::printf("%8s %10s %11s %6s %8s %6s %13s\n", "entries", "floor_ms", "listing_ms", "ratio",
              "cold_ms", "ratio", "keys+gets_ms");
  for (const int entries : {1000, 10000}) {
    const auto name = ventrel::testing::unique_name("bench_listing");
    const auto bucket = ventrel::nats::create_bucket(client, name);
    if (!bucket) std::abort();
    for (int i = 0; i < entries; ++i)
      if (!ventrel::nats::put_value(*bucket, "k" + std::to_string(i), answer(i))) std::abort();
    auto spec = ventrel::yaml::read_document<ventrel::content::ResourceSpec>(
        "{source: {kind: kv, bucket: " + name + "}, public: true}");
    if (!spec) std::abort();

    // Kept: the host's listings, which parse only what changed since the previous one;
    // cold: every entry parsed, as the first listing of a bucket does.
    const auto listing = [&](bool kept) {
      ventrel::server::AppState cold = state;
      cold.resources.listings = nullptr;
      auto text = ventrel::resource::fetch_resource_json(kept ? state : cold, *spec, {});
      if (!text) std::abort();
      return text->size();
    };
    std::vector<double> floor_ms, listing_ms, cold_ms;
    listing(true);  // warm every path once
    listing(false);
    floor_read(bucket->store());
    for (int r = 0; r < rounds; ++r) {
      // Alternate which goes first, so neither always meets the other's aftermath.
      for (int turn = 0; turn < 3; ++turn) {
        const int which = (turn + r) % 3;
        const auto start = Clock::now();
        if (which == 0) {
          if (floor_read(bucket->store()) != static_cast<std::size_t>(entries)) std::abort();
          floor_ms.push_back(ms_since(start));
        } else {
          listing(which == 1);
          (which == 1 ? listing_ms : cold_ms).push_back(ms_since(start));
        }
      }
    }
    const auto start = Clock::now();
    const auto keys = ventrel::nats::list_keys(*bucket);
    if (!keys) std::abort();
    for (const auto& key : *keys)
      if (!ventrel::nats::get_value(*bucket, key)) std::abort();
    const double one_by_one = ms_since(start);
    const double f = median(floor_ms);
    const double l = median(listing_ms);
    const double c = median(cold_ms);
    std::printf("%8d %10.2f %11.2f %6.2f %8.2f %6.2f %13.1f\n", entries, f, l, l / f, c, c / f,
                one_by_one);
  }
  nats_ReleaseThreadMemory();
  return 0;
}

// Times `transition` on records with 1, 10, 100 and 1,000 prior events beside a bare
// publish-with-acknowledgement, against one real nats-server started for the run. Each
// transition moves its own prepared record, so every measured history has exactly the
// stated length. Reports p50 and p99 of the single operations (microseconds) as counters.
//
// BM_CachedTransition measures the engine with its record cache: on records the cache has
// seen before ("seen") and on records it meets for the first time ("first"). Each of its
// iterations also times one bare publish right before the transition, so the two are
// measured alternately under the same load; `ratio_p50` is the transition's p50 over the
// publish's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/aggregates/engine.hpp"
#include "ventrel/aggregates/record_cache.hpp"
#include "ventrel/events/store/store.hpp"
#include "ventrel/nats/publish.hpp"

namespace {

using ventrel::testing::NatsServer;
using Clock = std::chrono::steady_clock;

const ventrel::aggregates::AggregateSchema& schema() {
  static const auto schemas = *ventrel::aggregates::parse_aggregates_yaml(R"(aggregates:
  - bucket: bench_records
    initial: open
    states: {open: {event: opened}, held: {event: held}}
    transitions: {open: [held], held: [open]}
)");
  return schemas.at("bench_records");
}

// Fewer operations for longer histories keep the seeding (not timed) to a few seconds.
int operations(int history) {
  if (history >= 1000) return 60;
  if (history >= 100) return 200;
  return 500;
}

// A history of `length` events ending in the state "open", as a record accumulates it.
std::vector<std::string> history(const std::string& id, int length) {
  std::vector<std::string> bodies;
  for (int i = 0; i < length; ++i) {
    const bool open = (length - 1 - i) % 2 == 0;
    bodies.push_back(ventrel::events::store::to_json(
        {"00000000-0000-4000-8000-000000000000", schema().bucket, id, open ? "opened" : "held",
         ventrel::json::Value::object({{"step", i}}), 1700000000000 + i, 0}));
  }
  return bodies;
}

double quantile(std::vector<double>& micros, double q) {
  std::ranges::sort(micros);
  return micros[std::min(micros.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
}

void report(benchmark::State& state, std::vector<double>& micros) {
  state.counters["p50_us"] = quantile(micros, 0.50);
  state.counters["p99_us"] = quantile(micros, 0.99);
}

void BM_PublishWithAck(benchmark::State& state) {
  const auto& client = NatsServer::shared().client();
  const std::string subject = "events.bench_publish." + ventrel::testing::unique_name("s");
  const std::string body = ventrel::events::store::to_json(
      {"00000000-0000-4000-8000-000000000000", "bench_publish", "s", "opened",
       ventrel::json::Value::object({{"step", 1}}), 1700000000000, 0});
  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const auto id = subject + "-" + std::to_string(n++);
    const auto start = Clock::now();
    const auto ack = ventrel::nats::publish_to_stream(client, subject, body, id, std::nullopt);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!ack) state.SkipWithError(ack.error().message.c_str());
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}

void BM_Transition(benchmark::State& state) {
  const auto& server = NatsServer::shared();
  const int length = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 0; i < operations(length); ++i) {
    ids.push_back(ventrel::testing::unique_name("r" + std::to_string(length)));
    ventrel::testing::publish_all(server.url(),
                                  ventrel::events::store::subject(schema().bucket, ids.back()),
                                  history(ids.back(), length));
  }
  std::vector<double> micros;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto moved = ventrel::aggregates::transition(server.client(), schema(), ids[next++],
                                                       "held", nullptr, 1700000000000);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!moved) state.SkipWithError(moved.error().display().c_str());
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}

// Seen before; first touch of a record another host wrote (each event listing the earlier
// ones); first touch of a record written without listings (by raw publishes, as older hosts
// and other writers do).
enum Touch : int { kSeen = 0, kFirst = 1, kFirstUnlisted = 2 };

// A record of `length` events written as another host's engine writes them; returns the state
// it ends in.
std::string write_as_engine(const ventrel::nats::Client& client,
                            ventrel::aggregates::RecordCache& writer, const std::string& id,
                            int length) {
  std::string state = "open";
  if (!ventrel::aggregates::create(client, writer, schema(), id, nullptr, 0)) return {};
  for (int i = 1; i < length; ++i) {
    state = state == "open" ? "held" : "open";
    if (!ventrel::aggregates::transition(client, writer, schema(), id, state,
                                         ventrel::json::Value::object({{"step", i}}), 0))
      return {};
  }
  return state;
}

void BM_CachedTransition(benchmark::State& state) {
  const auto& server = NatsServer::shared();
  const auto& client = server.client();
  const int length = static_cast<int>(state.range(0));
  const bool first_touch = state.range(1) != kSeen;
  ventrel::aggregates::RecordCache cache;
  // Seen before: one record, moved back and forth from the cache's view of it. First
  // touch: a record of its own for every move, each new to the cache.
  std::vector<std::string> ids;
  std::vector<std::string> targets;
  ventrel::aggregates::RecordCache writer;
  for (int i = 0; i < (first_touch ? operations(length) : 1); ++i) {
    ids.push_back(ventrel::testing::unique_name("c" + std::to_string(length)));
    if (state.range(1) == kFirst) {
      const auto last = write_as_engine(client, writer, ids.back(), length);
      if (last.empty()) state.SkipWithError("seeding failed");
      targets.push_back(last == "open" ? "held" : "open");
      continue;
    }
    ventrel::testing::publish_all(server.url(),
                                  ventrel::events::store::subject(schema().bucket, ids.back()),
                                  history(ids.back(), length));
    targets.emplace_back("held");
  }
  if (!first_touch) {
    // A refused move reads the record without changing it.
    static_cast<void>(
        ventrel::aggregates::transition(client, cache, schema(), ids[0], "nowhere", nullptr, 0));
  }
  const std::string subject = "events.bench_publish." + ventrel::testing::unique_name("p");
  const std::string body = ventrel::events::store::to_json(
      {"00000000-0000-4000-8000-000000000000", "bench_publish", "p", "opened",
       ventrel::json::Value::object({{"step", 1}}), 1700000000000, 0});

  std::vector<double> micros;
  std::vector<double> publish_micros;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto published = Clock::now();
    const auto ack = ventrel::nats::publish_to_stream(
        client, subject, body, subject + "-" + std::to_string(next), std::nullopt);
    const auto start = Clock::now();
    const auto& id = first_touch ? ids[next] : ids[0];
    const char* target = first_touch ? targets[next].c_str() : next % 2 == 0 ? "held" : "open";
    ++next;
    const auto moved =
        ventrel::aggregates::transition(client, cache, schema(), id, target, nullptr, 0);
    const auto end = Clock::now();
    if (!ack) state.SkipWithError(ack.error().message.c_str());
    if (!moved) state.SkipWithError(moved.error().display().c_str());
    const std::chrono::duration<double> elapsed = end - start;
    const std::chrono::duration<double> publish_elapsed = start - published;
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
    publish_micros.push_back(publish_elapsed.count() * 1e6);
  }
  const auto publish_p50 = quantile(publish_micros, 0.50);
  report(state, micros);
  state.counters["publish_p50_us"] = publish_p50;
  state.counters["ratio_p50"] = state.counters["p50_us"] / publish_p50;
}

// Reading only what a record gained after a sequence, without a consumer where the stream
// allows: what a cached transition reads after a refusal.
void BM_LoadEventsAfter(benchmark::State& state) {
  const auto& server = NatsServer::shared();
  const int length = static_cast<int>(state.range(0));
  const auto id = ventrel::testing::unique_name("a" + std::to_string(length));
  ventrel::testing::publish_all(server.url(), ventrel::events::store::subject(schema().bucket, id),
                                history(id, length));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto events =
        ventrel::events::store::load_events_after(server.client(), schema().bucket, id, 0);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!events || events->size() != static_cast<std::size_t>(length))
      state.SkipWithError("incomplete history");
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}

// Reading one record's history alone: the part of a transition that grows with it.
void BM_LoadEvents(benchmark::State& state) {
  const auto& server = NatsServer::shared();
  const int length = static_cast<int>(state.range(0));
  const auto id = ventrel::testing::unique_name("l" + std::to_string(length));
  ventrel::testing::publish_all(server.url(), ventrel::events::store::subject(schema().bucket, id),
                                history(id, length));
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto events = ventrel::events::store::load_events(server.client(), schema().bucket, id);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    if (!events || events->size() != static_cast<std::size_t>(length))
      state.SkipWithError("incomplete history");
    state.SetIterationTime(elapsed.count());
    micros.push_back(elapsed.count() * 1e6);
  }
  report(state, micros);
}

BENCHMARK(BM_PublishWithAck)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transition)
    ->Arg(1)
    ->Iterations(operations(1))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transition)
    ->Arg(10)
    ->Iterations(operations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transition)
    ->Arg(100)
    ->Iterations(operations(100))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Transition)
    ->Arg(1000)
    ->Iterations(operations(1000))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CachedTransition)
    ->ArgNames({"events", "first"})
    ->Args({10, kSeen})
    ->Args({1000, kSeen})
    ->Args({1, kFirst})
    ->Args({10, kFirst})
    ->Args({10, kFirstUnlisted})
    ->Iterations(operations(10))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// A record of its own for each move costs seeding: fewer moves for the longest history, written
// without listings (a listing stops far short of 1,000 events).
BENCHMARK(BM_CachedTransition)
    ->ArgNames({"events", "first"})
    ->Args({1000, kFirstUnlisted})
    ->Iterations(operations(1000))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadEventsAfter)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadEvents)
    ->Arg(0)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

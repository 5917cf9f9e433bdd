// Times `transition` on records with 1, 10, 100 and 1,000 prior events beside a bare
// publish-with-acknowledgement, against one real nats-server started for the run. Each
// transition moves its own prepared record, so every measured history has exactly the
// stated length. Reports p50 and p99 of the single operations (microseconds) as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/nats_server.hpp"
#include "ventrel/aggregates/engine.hpp"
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

void report(benchmark::State& state, std::vector<double>& micros) {
  std::ranges::sort(micros);
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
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

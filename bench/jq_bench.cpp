// Times one jq filter run through the worker pool on the value bench/resource_rate.sh reads
// (20 small objects, as bench/kv_put.cpp writes them): the round trip to a worker process
// and back, with the filter of that script and with `.` (the protocol's own cost: the input
// there and back again). With 2 and 8 threads on a pool of 2 workers, callers also wait for
// a free worker. Figures are wall time per call; on a shared machine compare them only
// within one run.

#include <benchmark/benchmark.h>

#include <string>

#include "ventrel/resource/jq.hpp"

namespace {

using ventrel::json::Value;
using ventrel::resource::JqPool;
using ventrel::resource::JqSettings;

Value items() {
  Value value = Value::array();
  for (int i = 0; i < 20; ++i)
    value.push_back(Value::parse(R"({"name":"item )" + std::to_string(i) + R"(","price":)" +
                                 std::to_string(i * 3 + 1) + R"(,"tags":["a","b"]})"));
  return value;
}

JqPool& pool() {
  static JqPool shared{JqSettings{}};
  return shared;
}

void run(benchmark::State& state, const char* filter) {
  const Value input = items();
  if (auto started = pool().start(); !started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto out = ventrel::resource::apply_jq(pool(), filter, input);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_JqShaped(benchmark::State& state) {
  run(state, "[.[] | select(.price > 10) | {name, price}] | sort_by(.price)");
}
void BM_JqIdentity(benchmark::State& state) { run(state, "."); }

BENCHMARK(BM_JqShaped)->UseRealTime()->Threads(1)->Threads(2)->Threads(8);
BENCHMARK(BM_JqIdentity)->UseRealTime()->Threads(1)->Threads(2)->Threads(8);

}  // namespace

BENCHMARK_MAIN();

// URL parsing and form decoding on the inputs the server sees most: repository and
// resource URLs, and operation form bodies. Reports heap allocations per operation
// beside the time, since the parser keeps its working space per thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ventrel/url/form.hpp"
#include "ventrel/url/url.hpp"

namespace {

std::atomic<long> allocations{0};

}  // namespace

__attribute__((noinline)) void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void report_allocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations()));
}

const std::vector<std::string> kUrls = {
    "https://gitea.example.com/owner/questions-site",
    "https://api.example.org/v2/items/42/details?lang=en&limit=50",
    "wss://relay.example.net:8443/socket",
    "https://user:secret@host.example:8080/a/./b/../c%20d?q=a+b#frag",
    "http://192.168.0.1/status",
    "https://b\xC3\xBC"
    "cher.example/",
};

void BM_ParseAbsolute(benchmark::State& state) {
  const std::string& text = kUrls[static_cast<std::size_t>(state.range(0))];
  for (const auto& warm : kUrls) benchmark::DoNotOptimize(ventrel::url::parse(warm));
  const long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(ventrel::url::parse(text));
  report_allocations(state, before);
  state.SetLabel(text);
}
BENCHMARK(BM_ParseAbsolute)->DenseRange(0, static_cast<int>(kUrls.size()) - 1);

void BM_ParseRelative(benchmark::State& state) {
  const auto base = ventrel::url::parse("https://gitea.example.com/api/v1/repos/owner/repo/");
  const long before = allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(ventrel::url::parse("../raw/q/%5Bslug%5D.yaml?ref=main", *base));
  report_allocations(state, before);
}
BENCHMARK(BM_ParseRelative);

void BM_AppendFormPairs(benchmark::State& state) {
  const auto url = ventrel::url::parse("https://api.example.org/v2/items");
  const long before = allocations.load();
  for (auto _ : state) {
    auto copy = *url;
    copy.append_form_pair("page", "3");
    copy.append_form_pair("q", "caf\xC3\xA9 & cr\xC3\xA8me");
    benchmark::DoNotOptimize(copy);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_AppendFormPairs);

// A form body of `range` list items of three fields and a map of parameters.
std::string form_body(std::size_t items) {
  std::string body;
  for (std::size_t i = 0; i < items; ++i) {
    const std::string prefix = "items%5B" + std::to_string(i) + "%5D";
    body += prefix + "%5Bfeature_name%5D=answer+text&" + prefix + "%5Bitem_id%5D=item-" +
            std::to_string(i) + "&" + prefix + "%5Bto%5D=done&";
  }
  body += "params%5Bkey%5D=caf%C3%A9&params%5Bpage%5D=2";
  return body;
}

void BM_FormParse(benchmark::State& state) {
  const std::string body = form_body(static_cast<std::size_t>(state.range(0)));
  const long before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(ventrel::form::parse(body));
  report_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormParse)->Arg(1)->Arg(20);

}  // namespace

BENCHMARK_MAIN();

// Coverage for libFuzzer from code built by g++.
//
// libFuzzer learns what an input reached from counters that clang's -fsanitize=fuzzer
// inserts; g++ can instead call __sanitizer_cov_trace_pc at the start of every basic
// block (-fsanitize-coverage=trace-pc). This turns those calls into edge counters, in
// the section libFuzzer reads as extra counters. The libFuzzer archive's own
// __sanitizer_cov_trace_pc, which only stops the process, is weakened at build time so
// that this one is linked. Comparisons still reach libFuzzer directly through
// -fsanitize-coverage=trace-cmp, whose callbacks it provides.

#include <cstddef>
#include <cstdint>

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t counters[kCounters];

// The previous block, so that a counter stands for an edge (as AFL counts them).
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t block = (pc ^ (pc >> 15)) * 0x9E3779B97F4A7C15u >> 48;
  ++counters[(block ^ previous_block) % kCounters];
  previous_block = block >> 1;
}

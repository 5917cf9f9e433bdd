// g++ with -fsanitize-coverage=trace-cmp also reports floating-point comparisons, which
// clang 14's libFuzzer has no callbacks for; they carry no coverage libFuzzer uses.

#include <cstdint>

extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

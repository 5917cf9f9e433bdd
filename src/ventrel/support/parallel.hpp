#pragma once

// Spreading independent pieces of work over threads.

#include <cstddef>
#include <functional>

namespace ventrel::parallel {

// The hardware threads this process may run on: those of its CPU affinity (as `taskset` or
// a container's cpuset narrow it), else all the machine has.
[[nodiscard]] unsigned cores();

// The threads worth using for `items` pieces of work on this machine: one per
// hardware thread it may run on, never more than `limit` (when not 0) nor than there are
// items.
[[nodiscard]] unsigned threads_for(std::size_t items, unsigned limit = 0);

// Calls body(index, worker) once for every index below `count`, on `threads` threads
// (the calling thread is one of them), and returns when all calls have returned.
// Indexes are handed out in increasing order; `worker`, below `threads`, names the
// thread making the call, so that callers can keep one buffer or connection per
// thread. The body must not throw.
void for_each_index(std::size_t count, unsigned threads,
                    const std::function<void(std::size_t index, unsigned worker)>& body);

}  // namespace ventrel::parallel

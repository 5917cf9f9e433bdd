#include "drevik/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace drevik {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

void prepare_heap(unsigned) {}  // the sanitizers bring their own allocator

#else

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Room each heap is given beyond what is asked of it, so that it grows in large steps
// that huge pages can back (untouched room costs no memory).
constexpr int kTopPad = 32 << 20;
// glibc keeps a thread arena's memory in 64 MiB reservations aligned to their size.
constexpr std::uintptr_t kArenaReservation = std::uintptr_t{64} << 20;

void advise_huge(std::uintptr_t begin, std::uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void prepare_heap(unsigned threads) {
  mallopt(M_TOP_PAD, kTopPad);
  mallopt(M_TRIM_THRESHOLD, 2 * kTopPad);
  mallopt(M_MMAP_THRESHOLD, kTopPad);
  // The main heap: one allocation just beyond its top grows it by the pad.
  const auto brk_before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* grow = std::malloc(mallinfo2().keepcost + 4096);
  asm volatile("" : : "r"(grow) : "memory");  // made for its effect on the heap: keep it
  const auto brk_after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (brk_after > brk_before) advise_huge(brk_before, brk_after);
  std::free(grow);
  // The further threads' arenas: made by threads alive at once, then left on the
  // allocator's free list, where the loading threads pick them up.
  if (threads < 2) return;
  std::barrier all_made(static_cast<std::ptrdiff_t>(threads - 1));
  std::vector<std::jthread> makers;
  makers.reserve(threads - 1);  // no reallocation once threads wait on the barrier
  for (unsigned i = 1; i < threads; ++i) {
    try {
      makers.emplace_back([&] {
        void* p = std::malloc(64);
        asm volatile("" : : "r"(p) : "memory");
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        if (at >= brk_after) {  // an arena of its own, mapped above the main heap
          const auto base = at & ~(kArenaReservation - 1);
          madvise(reinterpret_cast<void*>(base), kArenaReservation, MADV_HUGEPAGE);
        }
        all_made.arrive_and_wait();
        std::free(p);
      });
    } catch (const std::system_error&) {
      all_made.arrive_and_drop();  // a thread that could not start: the others go on
    }
  }
}

#endif

}  // namespace drevik

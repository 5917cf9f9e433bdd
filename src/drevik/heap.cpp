#include "drevik/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace drevik {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

void prepare_heap() {}  // the sanitizers bring their own allocator

#else

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Room the heap is given beyond what is asked of it, so that it grows in large steps
// that huge pages can back (untouched room costs no memory).
constexpr int kTopPad = 32 << 20;

void advise_huge(std::uintptr_t begin, std::uintptr_t end) {
  begin = (begin + kHugePage - 1) & ~(kHugePage - 1);
  end &= ~(kHugePage - 1);
  if (begin < end) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

void prepare_heap() {
  mallopt(M_TOP_PAD, kTopPad);
  mallopt(M_TRIM_THRESHOLD, 2 * kTopPad);
  mallopt(M_MMAP_THRESHOLD, kTopPad);
  // One allocation just beyond the heap's top grows it by the pad.
  const auto brk_before = reinterpret_cast<std::uintptr_t>(sbrk(0));
  void* grow = std::malloc(mallinfo2().keepcost + 4096);
  asm volatile("" : : "r"(grow) : "memory");  // made for its effect on the heap: keep it
  const auto brk_after = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (brk_after > brk_before) advise_huge(brk_before, brk_after);
  std::free(grow);
}

#endif

}  // namespace drevik

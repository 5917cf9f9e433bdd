#pragma once

namespace drevik {

// Readies the allocator for loading a site on `threads` threads: the checker keeps
// every record it reads until it exits, and on this kind of machine faulting that
// memory in 4 KiB pages costs about as much as parsing it. The main heap and one
// arena per further thread get a generous top and are advised to use huge pages,
// so that records land on memory faulted in 2 MiB steps. Only advice: where the
// allocator does not cooperate, loading runs as before.
void prepare_heap(unsigned threads);

}  // namespace drevik

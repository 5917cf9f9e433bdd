#pragma once

namespace drevik {

// Readies the allocator for loading a site: the checker keeps every record it reads
// until it exits, and on this kind of machine faulting that memory in 4 KiB pages
// costs about as much as parsing it. The main heap gets a generous top and is advised
// to use huge pages, so that the records read there land on memory faulted in 2 MiB
// steps. Further threads' arenas are left to small pages: each heap's last huge page
// is resident in full however little of it is used, and a second one costs more
// memory than it saves time. Only advice: where the allocator does not cooperate,
// loading runs as before.
void prepare_heap();

}  // namespace drevik

// Handing freed heap memory back to the system.
//
// A long-lived process that once held a large working set (a sync run over a big tree) keeps
// the freed pages of its heaps resident: the allocator reuses them, but does not return holes
// in the middle of a heap on its own. Calling this once such work is over brings the idle
// process back near its size before the work.
//
// Thread-safe (the allocator takes its own locks); costs a walk over the free lists, so it is
// meant for the end of large work, not for hot paths. Never fails; does nothing where the C
// library offers no such call.
#pragma once

namespace vesperon {

void return_free_memory();

// Makes every thread allocate from the one main heap. By default each thread that allocates
// while others do takes a heap (arena) of its own, up to eight per core; a sync run starts a
// new worker and transfer threads each time, and the freed top of such a heap is not handed
// back by return_free_memory, so every arena a run touched stays resident at its high mark.
// The threads here mostly wait on the network and the disk, so one heap costs no speed worth
// measuring. To be called once at the start of a program, before it starts threads; a library
// never calls it.
void use_one_heap();

// Makes every block of 1 MiB or more come straight from the system's page mapper and go back
// to it as soon as it is freed. By default the allocator raises that bound to the largest block
// freed so far (up to 32 MiB); large blocks (a thumbnail reply's text, a picture read whole)
// then come from the heap and stay resident after use, in holes a block of another size does
// not fill. To be called once at the start of a program; a library never calls it.
void map_large_blocks();

}  // namespace vesperon

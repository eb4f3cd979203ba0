#include "platform/free_memory.h"

// Any C library header defines __GLIBC__; without one first the test below is always false
// and both calls compile to nothing.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesperon {

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, not only the main heap (threads take arenas of their own unless the program
  // called use_one_heap). Pages inside a heap go back with MADV_DONTNEED, not only its top.
  (void)::malloc_trim(0);
#endif
}

void map_large_blocks() {
#if defined(__GLIBC__)
  // A fixed bound also keeps the allocator from raising it.
  (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
}

void use_one_heap() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace vesperon

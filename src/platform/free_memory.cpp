#include "platform/free_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesperon {

void return_free_memory() {
#if defined(__GLIBC__)
  // Every arena, not only the main heap: the run's worker threads allocate in arenas of their
  // own. Pages inside a heap go back with MADV_DONTNEED, not only its top.
  (void)::malloc_trim(0);
#endif
}

}  // namespace vesperon

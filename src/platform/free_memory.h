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

}  // namespace vesperon

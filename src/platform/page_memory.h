// Memory taken straight from the system's page mapper, apart from the malloc heaps.
//
// Data that lives for the whole process (a cache kept between sync runs) and is allocated in
// small pieces while a run fills the heap around it pins the heap pages it lands on: once the
// run's own memory is freed, those pages cannot go back to the system. Kept in blocks of its
// own, such data leaves the heaps free to shrink, and a block it gives back is unmapped at once.
//
// PAGE_MEMORY serves whole pages for every request (round requests up; meant as the upstream
// of a pool or monotonic resource, which carve it into small pieces). It throws std::bad_alloc
// when the system refuses, or when asked for an alignment above the page size. Thread-safe; it
// keeps no state.
#pragma once

#include <memory_resource>

namespace vesperon {

class PageMemoryResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
};

extern PageMemoryResource PAGE_MEMORY;

}  // namespace vesperon

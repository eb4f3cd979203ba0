/*
 * Gives every allocation its own anonymous private mapping and unmaps it on release, keeping no
 * state beyond the page size, which is read once. whole_pages rounds the size the same way for
 * mmap and munmap, so both cover one range.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace vesperon {

namespace {

std::size_t page_size() {
  static const std::size_t size = [] {
    const long value = ::sysconf(_SC_PAGESIZE);
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
  }();
  return size;
}

std::size_t whole_pages(std::size_t bytes) {
  const std::size_t page = page_size();
  if (bytes == 0) bytes = 1;
  // Rejects sizes whose rounding would wrap. With 4096-byte pages, 0 and 1 give 4096 and 5000
  // gives 8192.
  if (bytes > static_cast<std::size_t>(-1) - page) throw std::bad_alloc();
  return (bytes + page - 1) / page * page;
}

}  // namespace

PageMemoryResource PAGE_MEMORY;

void* PageMemoryResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // mmap returns page-aligned addresses, so any alignment up to the page size is met.
  if (alignment > page_size()) throw std::bad_alloc();
  void* block = ::mmap(nullptr, whole_pages(bytes), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void PageMemoryResource::do_deallocate(void* block, std::size_t bytes, std::size_t) {
  (void)::munmap(block, whole_pages(bytes));
}

bool PageMemoryResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  // Only the same object compares equal.
  return this == &other;
}

}  // namespace vesperon

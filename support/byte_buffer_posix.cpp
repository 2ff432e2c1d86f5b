#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "support/byte_buffer_os.h"

namespace support::detail {

std::size_t memory_granularity() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// Inaccessible, and so not counted against the memory the system may promise, until committed:
// the address space alone costs nothing.
char* reserve_memory(std::size_t size) noexcept {
  void* const base = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<char*>(base);
}

// With strict overcommit, this is where memory runs out.
bool commit_memory(char* at, std::size_t size) noexcept {
  return ::mprotect(at, size, PROT_READ | PROT_WRITE) == 0;
}

void prefault_memory(char* at, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  // Whole pages only, so that nothing before `at` or past the end is faulted in.
  const std::size_t page = memory_granularity();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::size_t head = (page - start % page) % page;  // up to the first page boundary
  const std::size_t tail = (start + size) % page;         // past the last one
  if (size > head + tail)
    ::madvise(at + head, size - head - tail, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)size;
#endif
}

void discard_memory(char* at, std::size_t size) noexcept {
  ::madvise(at, size, MADV_DONTNEED);
}

#ifdef __linux__
// The committed pages move into a new, larger reservation: the kernel moves their page tables,
// and not one byte is copied.
char* grow_reservation(char* base, std::size_t committed, std::size_t reserved,
                       std::size_t new_reserved) noexcept {
  char* const grown = reserve_memory(new_reserved);
  if (grown == nullptr)
    return nullptr;
  if (committed > 0 &&
      ::mremap(base, committed, committed, MREMAP_MAYMOVE | MREMAP_FIXED, grown) == MAP_FAILED) {
    ::munmap(grown, new_reserved);
    return nullptr;
  }
  // What is left of the old reservation: its committed part has moved away.
  ::munmap(base + committed, reserved - committed);
  return grown;
}
#else
// Without mremap: one copy into the larger reservation.
char* grow_reservation(char* base, std::size_t committed, std::size_t reserved,
                       std::size_t new_reserved) noexcept {
  return copy_into_larger_reservation(base, committed, reserved, new_reserved);
}
#endif

void release_memory(char* base, std::size_t reserved) noexcept {
  ::munmap(base, reserved);
}

}  // namespace support::detail

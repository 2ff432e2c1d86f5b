#include <windows.h>

#include "support/byte_buffer_os.h"

namespace support::detail {

// Reservations start on this boundary, so every size is kept a multiple of it.
std::size_t memory_granularity() noexcept {
  static const std::size_t granularity = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<std::size_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

char* reserve_memory(std::size_t size) noexcept {
  return static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
}

// Counted against the commit limit now; backed by memory only once written.
bool commit_memory(char* at, std::size_t size) noexcept {
  return VirtualAlloc(at, size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

// Committed pages fault in cheaply enough on Windows; there is nothing to ask for.
void prefault_memory(char*, std::size_t) noexcept {}

void discard_memory(char* at, std::size_t size) noexcept {
  VirtualFree(at, size, MEM_DECOMMIT);
}

// Pages cannot move to other addresses here: past its reservation, which is large enough for
// nearly any output, a buffer is copied once into a larger one.
char* grow_reservation(char* base, std::size_t committed, std::size_t reserved,
                       std::size_t new_reserved) noexcept {
  return copy_into_larger_reservation(base, committed, reserved, new_reserved);
}

void release_memory(char* base, std::size_t) noexcept {
  VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace support::detail

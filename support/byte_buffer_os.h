#pragma once

// The platform half of byte_buffer.cpp: address space and pages, nothing else. Each platform
// file defines these.

#include <cstddef>

namespace support::detail {

// The unit of reservations and commits: every size and offset handed below is a multiple.
std::size_t memory_granularity() noexcept;

// Address space for `size` bytes, none of it usable yet; nullptr when there is none to be had.
char* reserve_memory(std::size_t size) noexcept;

// Makes [at, at + size) of a reservation writable; false when there is no memory for it. Its
// pages cost memory only once written.
bool commit_memory(char* at, std::size_t size) noexcept;

// Faults in [at, at + size) of committed memory in one go, rather than a page at a time as it
// is written; a hint, which may do nothing.
void prefault_memory(char* at, std::size_t size) noexcept;

// Gives back the pages of committed [at, at + size), which are not read again.
void discard_memory(char* at, std::size_t size) noexcept;

// A reservation of new_reserved bytes whose first `committed` bytes hold what [base, base +
// committed) held, with `reserved` bytes from base given back; nullptr, with the old one
// untouched, when there is no address space or memory for it.
char* grow_reservation(char* base, std::size_t committed, std::size_t reserved,
                       std::size_t new_reserved) noexcept;

// Gives back a whole reservation.
void release_memory(char* base, std::size_t reserved) noexcept;

// grow_reservation where pages cannot move: one copy into a new reservation, through the
// primitives above. Shared, in byte_buffer.cpp.
char* copy_into_larger_reservation(char* base, std::size_t committed, std::size_t reserved,
                                   std::size_t new_reserved) noexcept;

}  // namespace support::detail

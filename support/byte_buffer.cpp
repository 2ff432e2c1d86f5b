#include "support/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "support/byte_buffer_os.h"

namespace support {
namespace {

// The first commit: enough for what most tools print.
constexpr std::size_t kFirstCommit = 64 * 1024;
// What move_into() copies before it gives the copied pages back.
constexpr std::size_t kMoveChunk = 1024 * 1024;

// `size` rounded up to whole units of granularity, or 0 when that overflows.
std::size_t round_up(std::size_t size, std::size_t granularity) noexcept {
  const std::size_t rest = size % granularity;
  if (rest == 0)
    return size;
  return size > SIZE_MAX - (granularity - rest) ? 0 : size + (granularity - rest);
}

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      committed_(std::exchange(other.committed_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      wanted_reservation_(other.wanted_reservation_) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    committed_ = std::exchange(other.committed_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    wanted_reservation_ = other.wanted_reservation_;
  }
  return *this;
}

// Commits in steps that double what is committed, so that a buffer filled by small reads makes
// few calls; past its reservation the reservation grows fourfold.
bool ByteBuffer::make_room(std::size_t needed) noexcept {
  if (needed <= committed_)
    return true;
  const std::size_t unit = detail::memory_granularity();
  const std::size_t least = round_up(needed, unit);
  if (least == 0)
    return false;
  if (data_ == nullptr) {
    // A reservation the system refuses whole (a limit on address space) is asked for in
    // halves, down to what is needed now.
    std::size_t size = std::max(round_up(wanted_reservation_, unit), least);
    while ((data_ = detail::reserve_memory(size)) == nullptr) {
      if (size == least)
        return false;
      size = std::max(round_up(size / 2, unit), least);
    }
    reserved_ = size;
  } else if (least > reserved_) {
    const std::size_t grown =
        round_up(std::max(least, reserved_ <= SIZE_MAX / 4 ? 4 * reserved_ : least), unit);
    char* const moved =
        grown == 0 ? nullptr : detail::grow_reservation(data_, committed_, reserved_, grown);
    if (moved == nullptr)
      return false;
    data_ = moved;
    reserved_ = grown;
  }
  const std::size_t doubled = round_up(std::max({least, 2 * committed_, kFirstCommit}), unit);
  const std::size_t target = std::clamp(doubled, least, reserved_);
  for (const std::size_t size : {target, least}) {
    if (detail::commit_memory(data_ + committed_, size - committed_)) {
      committed_ = size;
      return true;
    }
  }
  return false;
}

char* ByteBuffer::room(std::size_t count, bool will_fill) noexcept {
  if (count > SIZE_MAX - size_ || !make_room(size_ + count))
    return nullptr;
  if (will_fill)
    detail::prefault_memory(data_ + size_, count);
  return data_ + size_;
}

bool ByteBuffer::append(std::string_view bytes) noexcept {
  if (bytes.empty())
    return true;
  char* const at = room(bytes.size(), true);
  if (at == nullptr)
    return false;
  std::memcpy(at, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void ByteBuffer::truncate(std::size_t count) noexcept {
  size_ = std::min(size_, count);
}

void ByteBuffer::clear() noexcept {
  if (data_ != nullptr)
    detail::release_memory(data_, reserved_);
  data_ = nullptr;
  size_ = committed_ = reserved_ = 0;
}

void ByteBuffer::move_into(std::string& text) && {
  text.reserve(text.size() + size_);
  const std::size_t unit = detail::memory_granularity();
  for (std::size_t done = 0; done < size_;) {
    const std::size_t count = std::min(kMoveChunk, size_ - done);
    text.append(data_ + done, count);
    // Whole units only: the last one may still hold bytes not yet copied.
    const std::size_t end = done + count == size_ ? round_up(size_, unit) : done + count;
    detail::discard_memory(data_ + done, end - done);
    done += count;
  }
  clear();
}

char* detail::copy_into_larger_reservation(char* base, std::size_t committed, std::size_t reserved,
                                           std::size_t new_reserved) noexcept {
  char* const grown = reserve_memory(new_reserved);
  if (grown == nullptr)
    return nullptr;
  if (committed > 0 && !commit_memory(grown, committed)) {
    release_memory(grown, new_reserved);
    return nullptr;
  }
  std::memcpy(grown, base, committed);
  release_memory(base, reserved);
  return grown;
}

}  // namespace support

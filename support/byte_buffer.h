#pragma once

// Bytes that grow without being copied: captured output, and the text decoded from it.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace support {

// A run of bytes in address space of its own. It reserves address space up front, commits
// pages only as it fills (a page never written costs no memory), and grows past its reservation
// by moving its pages rather than copying them (Linux: mremap; Windows, where pages cannot
// move: a larger reservation and one copy). Nothing is zero-filled on its behalf: room made for
// a read is handed out as it is. Reading it is as reading a std::string_view; a copy is never
// made implicitly.
class ByteBuffer {
 public:
  // How much address space the first reservation takes when nothing smaller is asked for.
  static constexpr std::size_t kDefaultReservation = std::size_t{1} << 30;

  ByteBuffer() noexcept = default;
  // Reserves no more than `reservation` bytes at first (rounded up to whole pages); more can
  // still follow. Nothing is reserved before the first byte is.
  explicit ByteBuffer(std::size_t reservation) noexcept : wanted_reservation_(reservation) {}
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() { clear(); }

  // Reading, as a std::string_view would.
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  operator std::string_view() const noexcept { return view(); }  // a view, never a copy
  const char* begin() const noexcept { return data_; }
  const char* end() const noexcept { return data_ + size_; }
  bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
  bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
  bool ends_with(char last) const noexcept { return view().ends_with(last); }
  std::size_t find(std::string_view text, std::size_t from = 0) const noexcept {
    return view().find(text, from);
  }
  std::size_t find(char c, std::size_t from = 0) const noexcept { return view().find(c, from); }
  // Copies, as std::string's own do.
  std::string substr(std::size_t position, std::size_t count = std::string_view::npos) const {
    return std::string(view().substr(position, count));
  }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const ByteBuffer& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const ByteBuffer& bytes) {
    return out << bytes.view();
  }

  // Writing. room() makes sure at least `count` (> 0) writable bytes follow the end and returns
  // where they start; nullptr when no memory could be had (the bytes already there stay). With
  // will_fill, the caller writes all of them at once, so they may be faulted in in one go.
  // added() then counts what was written there. Any of these may move the bytes.
  char* room(std::size_t count, bool will_fill = false) noexcept;
  // Writable bytes after the end that cost nothing more to use.
  std::size_t spare() const noexcept { return committed_ - size_; }
  void added(std::size_t count) noexcept { size_ += count; }
  // False, with nothing appended, when no memory could be had.
  bool append(std::string_view bytes) noexcept;
  // Keeps the first `count` bytes.
  void truncate(std::size_t count) noexcept;
  // Empty again, with its memory and address space given back.
  void clear() noexcept;

  // Appends every byte to `text` and leaves this buffer empty, giving its memory back as the
  // copy goes: the two never hold a large output twice.
  void move_into(std::string& text) &&;

 private:
  bool make_room(std::size_t needed) noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t committed_ = 0;  // writable from data_
  std::size_t reserved_ = 0;   // address space from data_
  std::size_t wanted_reservation_ = kDefaultReservation;
};

}  // namespace support

#pragma once

// Windows only: the one owner of a kernel handle, and the last error as an error code.

#include <windows.h>

#include <system_error>
#include <utility>

namespace support::win32 {

inline std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

// Owns one kernel handle; both "no handle" values count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() noexcept {
    if (*this)
      CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace support::win32

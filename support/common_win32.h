/*
 * Turns Win32 conventions into C++ ones: the thread's last error becomes a std::error_code, a
 * HANDLE gets a single owner that closes it, and text is converted between UTF-8 and UTF-16. Each
 * conversion calls the system twice, first to measure and then to fill a string of exactly that
 * length.
 */
#pragma once

// Pieces the Windows files of the support layer share.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace support::win32 {

// Call this straight after the failure, since a later API call may overwrite the thread's error.
inline std::error_code last_error() {
  return {static_cast<int>(GetLastError()), std::system_category()};
}

// Owns one kernel handle; both "no handle" values count as empty.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  // The source is left null, so the handle is closed once.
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
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, while many other calls return null.
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset() noexcept {
    if (*this)
      CloseHandle(handle_);
    // Also turns INVALID_HANDLE_VALUE into null, and makes a repeated reset harmless.
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
inline std::wstring widen(std::string_view text) {
  // The system call rejects a length of zero, so empty text is answered here.
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  // With an explicit length no terminator is counted, and embedded NULs are converted like other
  // characters.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// UTF-16 to UTF-8; nullopt when the input holds an unpaired surrogate.
inline std::optional<std::string> narrow_strict(std::wstring_view wide) {
  if (wide.empty())
    return std::string();
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, nullptr,
                                         0, nullptr, nullptr);
  // Empty input has already returned, so zero here means failure, such as the unpaired surrogate
  // that WC_ERR_INVALID_CHARS refuses.
  if (length == 0)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), size, text.data(), length,
                      nullptr, nullptr);
  return text;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  if (wide.empty())
    return {};
  const int size = static_cast<int>(wide.size());
  // Without WC_ERR_INVALID_CHARS the call substitutes instead of failing.
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

}  // namespace support::win32

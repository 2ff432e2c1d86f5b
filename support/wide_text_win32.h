#pragma once

// Windows only: UTF-8 to UTF-16 and back, and paths for the narrow functions: the one place
// the project converts.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/text.h"

namespace support::win32 {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
inline std::wstring widen(std::string_view text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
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
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
  return text;
}

// UTF-16 as the system holds it (names, arguments, environment) to text that converts back to
// the same UTF-16: valid UTF-16 gives plain UTF-8, and an unpaired surrogate gives the three
// bytes UTF-8 would give its code point (ED A0..BF 80..BF). Valid UTF-8 never holds those, so
// nothing is lost or confused (the scheme is known as WTF-8).
inline std::string narrow_lossless(std::wstring_view wide) {
  std::string text;
  text.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = static_cast<char16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      const char32_t low = static_cast<char16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    append_utf8(text, c);
  }
  return text;
}

// Compares as the system compares names of files and variables: ordinal, ignoring case.
// Negative, zero or positive as a is before, the same as or after b.
inline int compare_ignoring_case(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

// The way back from narrow_lossless: each three-byte form of a surrogate becomes that UTF-16
// unit again; the rest is UTF-8, invalid bytes becoming U+FFFD as decode_utf8_lossy has it.
std::wstring widen_lossless(std::string_view text);

// The path as the C runtime's narrow functions (open, fopen) and the "A" functions take it, in
// the ANSI code page: UTF-8 where the manifest makes it so, else the code page, else the short
// (8.3) name when a character has no place there; nullopt when neither names it.
inline std::optional<std::string> ansi_path(const std::filesystem::path& path) {
  if (GetACP() == CP_UTF8)
    return narrow_strict(path.native());
  const auto in_code_page = [](const std::wstring& wide) -> std::optional<std::string> {
    if (wide.empty())
      return std::string();
    const int size = static_cast<int>(wide.size());
    // No best fit: a look-alike character would name another file.
    BOOL lossy = FALSE;
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr,
                                           0, nullptr, &lossy);
    if (length == 0 || lossy)
      return std::nullopt;
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, text.data(), length,
                        nullptr, nullptr);
    return text;
  };
  if (std::optional<std::string> text = in_code_page(path.native()))
    return text;
  std::wstring short_name(MAX_PATH, L'\0');
  const DWORD length =
      GetShortPathNameW(path.c_str(), short_name.data(), static_cast<DWORD>(short_name.size()));
  if (length == 0 || length >= short_name.size())
    return std::nullopt;
  short_name.resize(length);
  return in_code_page(short_name);
}

}  // namespace support::win32

#pragma once

// How the stub child encodes what it prints and writes, shared with the tests that read it.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace test_support::stub {

// Bytes 0x21-0x7E except '\' kept, the rest as \xHH: unambiguous on one line.
inline std::string escaped(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x21 && byte <= 0x7E && byte != '\\') {
      text += c;
    } else {
      char hex[5];
      (void)std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    }
  }
  return text;
}

// The bytes a string of hex digit pairs stands for; nullopt when it is not one.
inline std::optional<std::string> from_hex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0)
    return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0)
      return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

// `period` letters from `first`, repeated to `size` bytes: any lost or reordered block shows.
inline std::string pattern(char first, std::size_t period, std::size_t size) {
  std::string bytes;
  for (std::size_t i = 0; i < period; ++i)
    bytes += static_cast<char>(first + i);
  while (bytes.size() < size)
    bytes += bytes;
  bytes.resize(size);
  return bytes;
}

}  // namespace test_support::stub

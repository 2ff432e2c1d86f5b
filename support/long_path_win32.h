#pragma once

// Windows only: the form of a path that lifts the MAX_PATH limit where an API still has it.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace support::win32 {

// The name a path stands for as the system itself resolves it on open (GetFullPathNameW):
// absolute, "." and ".." taken out, and a device in any spelling ("NUL:", "nul .xml",
// "nul.tar.gz", "CONOUT$") as "\\.\NUL". What counts as a device differs between versions of
// Windows, so the running one decides. nullopt, with the last error set, when it cannot.
inline std::optional<std::wstring> resolved_name(const std::filesystem::path& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0)
      return std::nullopt;
    // Too small, it reports the size needed with the terminating NUL; else the length without.
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

// The file name a path ends in as the system opens it: trailing dots and spaces dropped, so
// "x.bat. " is x.bat.
inline std::wstring_view resolved_file_name(std::wstring_view name) {
  if (const std::size_t slash = name.find_last_of(L"\\/:"); slash != std::wstring_view::npos)
    name.remove_prefix(slash + 1);
  while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
    name.remove_suffix(1);
  return name;
}

// Whether the system takes a path for a device (\\.\NUL, \\.\pipe\x) rather than a file.
inline bool is_device_name(std::wstring_view resolved) {
  return resolved.starts_with(LR"(\\.\)");
}

// The same path as "\\?\C:\..." or "\\?\UNC\...". That form is taken literally, so it is made
// absolute and normal first.
inline std::wstring long_form(const std::filesystem::path& path) {
  const std::optional<std::wstring> resolved = resolved_name(path);
  if (!resolved)
    return path.native();
  std::wstring text = std::filesystem::path(*resolved).make_preferred().native();
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)"))
    return text;
  if (text.starts_with(LR"(\\)"))
    return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

}  // namespace support::win32

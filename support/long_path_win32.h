#pragma once

// Windows only: the form of a path that lifts the MAX_PATH limit where an API still has it.

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace support::win32 {

// The same path as "\\?\C:\..." or "\\?\UNC\...". That form is taken literally, so it is made
// absolute and normal first.
inline std::wstring long_form(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec)
    return path.native();
  std::wstring text = full.lexically_normal().make_preferred().native();
  if (text.starts_with(LR"(\\?\)") || text.starts_with(LR"(\\.\)"))
    return text;
  if (text.starts_with(LR"(\\)"))
    return LR"(\\?\UNC\)" + text.substr(2);
  return LR"(\\?\)" + text;
}

}  // namespace support::win32

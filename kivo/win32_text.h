#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kivo {

// UTF-16 from Windows as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The system's text for a GetLastError() code, on one line.
std::string windows_reason(DWORD error);

}  // namespace kivo

#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kivo {

// The system's text for a GetLastError() code, on one line.
std::string windows_reason(DWORD error);

}  // namespace kivo

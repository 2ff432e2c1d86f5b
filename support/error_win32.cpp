#include <windows.h>

#include <memory>

#include "support/error.h"
#include "support/wide_text_win32.h"

namespace support {

std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS a text such as "%1 is not a valid Win32 application." would be
  // formatted with arguments nobody passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  if (length == 0)
    return "no system text for this code";
  std::wstring_view text(buffer, length);
  // The system's texts end in a line break, which would break the one-line message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  return win32::narrow(text);
}

std::string code_reason(const std::error_code& code) {
  std::string reason = code.message();
  if (code.category() == std::system_category())
    reason += " (error " + std::to_string(code.value()) + ")";
  return reason;
}

}  // namespace support

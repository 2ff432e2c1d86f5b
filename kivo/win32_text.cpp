/*
 * Turns a Windows error code into the system's message, stripped of its final full stop and line
 * break, followed by the number, or into the number alone when there is no message.
 */
#include "kivo/win32_text.h"

#include <memory>

#include "support/text.h"

namespace kivo {

std::string windows_reason(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // The system allocated this buffer, so LocalFree must release it.
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owned(buffer, &LocalFree);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  const std::string code = "error " + std::to_string(error);
  return text.empty() ? code : support::path_to_text(std::wstring(text)) + " (" + code + ")";
}

}  // namespace kivo

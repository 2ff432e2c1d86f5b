/*
 * Gives the runner its Windows console and thread services, turning UTF-8 names into the wide text
 * Windows takes and back. The thread functions are fetched from kernel32 by name on each call, so
 * where the system lacks them, naming does nothing and asking gives an empty name. The streams
 * must be set up before the first report text, as the mode decides how later line feeds are
 * written.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <memory>

#include "runner/platform.h"

namespace runner {
namespace {

// Looked up at run time: older Windows versions lack these.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function kernel_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

struct LocalFreeDeleter {
  void operator()(wchar_t* memory) const noexcept { ::LocalFree(memory); }
};

std::wstring wide_from_utf8(std::string_view text) {
  // A size of zero makes MultiByteToWideChar fail, so empty text is answered here. The first call
  // below only measures: "é" is two bytes and gives a length of 1.
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
  return narrow;
}

}  // namespace

void prepare_standard_streams() {
  // The report's lines end in a line feed alone, as on every platform.
  _setmode(_fileno(stdout), _O_BINARY);
}

bool standard_output_shows_colour() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // A pipe or a file has no console mode, so redirected output ends here without colour.
  if (output == INVALID_HANDLE_VALUE || !::GetConsoleMode(output, &mode)) {
    return false;
  }
  // Switching the mode on is itself the test, and it stays on for the output that follows.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void name_current_thread(std::string_view name) {
  if (const auto set_description =
          kernel_function<SetThreadDescriptionFunction>("SetThreadDescription")) {
    set_description(::GetCurrentThread(), wide_from_utf8(name).c_str());
  }
}

std::string current_thread_name() {
  const auto get_description =
      kernel_function<GetThreadDescriptionFunction>("GetThreadDescription");
  PWSTR description = nullptr;
  if (get_description == nullptr || FAILED(get_description(::GetCurrentThread(), &description))) {
    return {};
  }
  // The system allocated the text, and LocalFree must release it even if the conversion throws.
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(description);
  return utf8_from_wide(owned.get());
}

}  // namespace runner

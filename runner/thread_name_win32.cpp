/*
 * Sets and reads the calling thread's description through two kernel32 functions, looked up by
 * name on each call. Where a function is missing, naming does nothing and reading gives an empty
 * string.
 */
#include <windows.h>

#include <memory>

#include "runner/thread_name.h"
#include "support/wide_text_win32.h"

namespace runner {
namespace {

// Looked up at run time: older Windows versions lack these.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function kernel_function(const char* name) {
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr)
    return nullptr;
  // The step through void* avoids compiler warnings about casting between unrelated function
  // types; a name that is not found gives null.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

struct LocalFreeDeleter {
  void operator()(wchar_t* memory) const noexcept { ::LocalFree(memory); }
};

}  // namespace

void name_current_thread(std::string_view name) {
  if (const auto set_description =
          kernel_function<SetThreadDescriptionFunction>("SetThreadDescription"))
    set_description(::GetCurrentThread(), support::win32::widen(name).c_str());
}

std::string current_thread_name() {
  const auto get_description =
      kernel_function<GetThreadDescriptionFunction>("GetThreadDescription");
  PWSTR description = nullptr;
  if (get_description == nullptr || FAILED(get_description(::GetCurrentThread(), &description)))
    return {};
  // The system allocates the description and the caller must release it with LocalFree, which the
  // owner does even if narrow throws.
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(description);
  return support::win32::narrow(owned.get());
}

}  // namespace runner

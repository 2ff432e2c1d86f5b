#include <windows.h>

#include <cstdlib>

#include "support/text.h"
#include "test_support/environment.h"
#include "test_support/platform.h"

namespace test_support {

void detail::set_variable(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s updates the C runtime's copy as well as the process block that children get.
  const std::wstring wide_name = support::path_from_text(name).native();
  const std::wstring wide_value = value ? support::path_from_text(*value).native() : L"";
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

std::string not_text_value() {
  return "\xED\xA0\x80";
}

bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace test_support

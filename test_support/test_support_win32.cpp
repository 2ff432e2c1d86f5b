/*
 * The Windows side of the test helpers, which also has to work under wine. Variables are set
 * through the C runtime, and directory links are made by the standard library on Windows itself.
 * Under wine, both paths are translated to Linux ones and handed to the host's ln.
 */
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "support/process.h"
#include "support/text.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/platform.h"

namespace test_support {

void detail::set_variable(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s updates the C runtime's copy as well as the process block that children get.
  const std::wstring wide_name = support::path_from_text(name).native();
  // _wputenv_s removes a variable when given an empty value, which is how nullopt unsets it. A
  // value of "" therefore also leaves the variable unset here, while setenv would keep it as
  // empty.
  const std::wstring wide_value = value ? support::path_from_text(*value).native() : L"";
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

std::string not_text_value() {
  return "\xED\xA0\x80";
}

bool running_under_wine() {
  // ntdll is already loaded in every process, and only wine's copy exports this name. The handle
  // adds no reference, so there is nothing to release.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

namespace {

// The Linux path wine gives a Windows path; nullopt outside wine.
std::optional<std::string> unix_path(const std::filesystem::path& path) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  const auto to_unix = kernel == nullptr ? nullptr
                                         : reinterpret_cast<UnixName>(reinterpret_cast<void (*)()>(
                                               GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (to_unix == nullptr)
    return std::nullopt;
  // An absolute path keeps the result independent of the directory ln starts in.
  char* const name = to_unix(std::filesystem::absolute(path).c_str());
  if (name == nullptr)
    return std::nullopt;
  std::string text(name);
  // wine allocates the name on the process heap, so it is copied first and then freed there.
  HeapFree(GetProcessHeap(), 0, name);
  return text;
}

}  // namespace

bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  if (!running_under_wine()) {
    std::error_code failed;
    std::filesystem::create_directory_symlink(target, link, failed);
    return !failed;
  }
  // wine's own links are not reparse points on Linux; ln, started through wine, makes one.
  const std::optional<std::string> unix_target = unix_path(target);
  const std::optional<std::string> unix_link = unix_path(link);
  if (!unix_target || !unix_link)
    return false;
  support::ToolCommand ln;
  ln.program = "C:\\windows\\system32\\cmd.exe";
  // Without /wait, start would return at once and the check below could run before the link
  // exists.
  ln.args({"/c", "start", "/wait", "/unix", "/bin/ln", "-s", *unix_target, *unix_link});
  ln.limits.time_limit = std::chrono::seconds(30);
  const support::Result<support::ToolOutput> made = support::run(ln);
  // is_directory follows the link, so one whose target is missing or is a plain file counts as a
  // failure even when ln reports success.
  return made && made.value().status == 0 && std::filesystem::is_directory(link);
}

}  // namespace test_support

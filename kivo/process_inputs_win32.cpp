#include <fcntl.h>
#include <io.h>
// shellapi.h needs windows.h before it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kivo/failure.h"
#include "kivo/process_inputs.h"
#include "kivo/win32_text.h"

namespace kivo {

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    throw IoError("read the command line: " + windows_reason(GetLastError()));
  }
  const std::unique_ptr<wchar_t*, decltype(&LocalFree)> owned(wide, &LocalFree);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) {
    arguments.push_back(utf8_from_wide(wide[i]));
  }
  return arguments;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));  // names are ASCII
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::string read_standard_input(std::size_t max_bytes) {
  // Text mode would turn CR LF into LF and stop at Ctrl-Z.
  if (_setmode(_fileno(stdin), _O_BINARY) == -1) {
    throw IoError(std::string("switch to binary mode: ") + std::strerror(errno));
  }
  std::string bytes;
  char chunk[64 * 1024];
  while (bytes.size() < max_bytes) {
    const std::size_t got =
        std::fread(chunk, 1, std::min(sizeof chunk, max_bytes - bytes.size()), stdin);
    bytes.append(chunk, got);
    if (got == 0) {
      if (std::ferror(stdin)) {
        throw IoError(std::strerror(errno));
      }
      break;
    }
  }
  return bytes;
}

}  // namespace kivo

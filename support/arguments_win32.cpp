/*
 * Splits the process's UTF-16 command line into words and converts each to text, leaving the
 * narrow argv as a fallback.
 */
#include <windows.h>
// shellapi.h needs the types windows.h defines.
#include <shellapi.h>

#include <memory>

#include "support/arguments.h"
#include "support/text.h"

namespace support {

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  std::unique_ptr<LPWSTR, decltype(&LocalFree)> wide(CommandLineToArgvW(GetCommandLineW(), &count),
                                                     &LocalFree);
  // The split returns null when it fails, and argv still holds the arguments.
  if (!wide)
    return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    arguments.push_back(path_to_text(wide.get()[i]));
  return arguments;
}

}  // namespace support

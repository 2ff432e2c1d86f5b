/*
 * Reads the environment as wide text and standard input as raw bytes through the C runtime,
 * throwing IoError when the mode switch or a read fails.
 */
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kivo/failure.h"
#include "kivo/process_inputs.h"

namespace kivo {

std::optional<std::filesystem::path> environment_path(const char* name) {
  // Widens char by char with no code page, which is right for ASCII alone.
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
    // A short count does not end the loop, only a zero one; ferror then tells an error from the
    // end.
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

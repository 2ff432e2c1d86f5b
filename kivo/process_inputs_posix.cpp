/*
 * Reads the environment and standard input through POSIX, where paths are plain bytes; a variable
 * set to nothing gives an empty path, not nullopt.
 */
#include <unistd.h>

#include <cstdlib>

#include "kivo/posix_file.h"
#include "kivo/process_inputs.h"

namespace kivo {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::string read_standard_input(std::size_t max_bytes) {
  return read_up_to(STDIN_FILENO, max_bytes);
}

}  // namespace kivo

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kivo/posix_file.h"
#include "kivo/process_inputs.h"

namespace kivo {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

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

/*
 * Reads the standard input descriptor directly, without stdio, as POSIX has no text mode.
 */
#include <unistd.h>

#include "kivo/descriptor_io_posix.h"
#include "kivo/standard_input.h"

namespace kivo {

support::Result<std::string> read_standard_input(std::size_t max_bytes) {
  return read_up_to(STDIN_FILENO, max_bytes);
}

}  // namespace kivo

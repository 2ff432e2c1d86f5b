/*
 * Copies argv into strings of its own, bytes unchanged.
 */
#include "support/arguments.h"

namespace support {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace support

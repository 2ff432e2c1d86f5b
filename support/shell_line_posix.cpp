/*
 * Selects POSIX sh as the native shell for this platform.
 */
#include "support/shell_line.h"

namespace support {

Shell native_shell() {
  return Shell::posix_sh;
}

}  // namespace support

/*
 * Selects PowerShell as the native shell for the Windows platform.
 */
#include "support/shell_line.h"

namespace support {

Shell native_shell() {
  return Shell::powershell;
}

}  // namespace support

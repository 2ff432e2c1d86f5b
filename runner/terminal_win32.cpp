#include <windows.h>

#include "runner/terminal.h"
#include "support/standard_streams.h"

namespace runner {

void prepare_standard_streams() {
  support::open_missing_standard_streams();
  // The report's and the error lines end in a line feed alone, as on every platform.
  support::write_standard_streams_as_bytes();
}

bool standard_output_shows_colour() {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (output == INVALID_HANDLE_VALUE || !::GetConsoleMode(output, &mode))
    return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace runner

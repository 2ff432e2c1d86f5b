/*
 * Prepares the standard streams on POSIX, where ignoring SIGPIPE makes a write to a closed pipe
 * fail with EPIPE.
 */
#include <unistd.h>

#include <csignal>

#include "runner/terminal.h"
#include "support/standard_streams.h"

namespace runner {

void prepare_standard_streams() {
  support::open_missing_standard_streams();
  (void)std::signal(SIGPIPE, SIG_IGN);
}

bool standard_output_shows_colour() {
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace runner

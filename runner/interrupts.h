#pragma once

#include <string_view>

namespace runner {

// From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break and closing the console on
// Windows) stop every running tool with the processes it started, remove every temporary
// home, print one line on standard error and end the process as the signal would have: on
// POSIX by the signal itself, on Windows with STATUS_CONTROL_C_EXIT. A second one during that
// clean-up ends the process at once. A signal the runner was started with ignored stays
// ignored. On Windows it also keeps a crashing tool from raising an error dialog. Call it
// before any other thread starts.
void handle_interrupts();

// Once an interrupt is being handled, never returns: the process must end the way the
// interrupt ends it, not with the report's status. Call before ending the process normally.
void wait_if_interrupted();

// The clean-up itself, shared by both platforms: stops, removes, prints the line.
void clean_up_after_interrupt(std::string_view what) noexcept;

}  // namespace runner

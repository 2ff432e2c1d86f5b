#pragma once

#include <functional>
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

// Whether an interrupt is being handled: then no case starts and nothing more is reported.
bool interrupted();

// Writes a piece of the report through write, unless an interrupt is being handled; the
// interrupt's line never lands inside it. Returns whether write ran.
bool report_unless_interrupted(const std::function<void()>& write);

// Call before ending the process normally: it stops what the tools left that the suite has
// adopted (support::stop_orphans). Once an interrupt is being handled it never returns: the process
// must end the way the interrupt ends it, not with the report's status. From its return on, an
// interrupt ends the process at once and touches nothing (the cases are over, and static objects
// may be going).
void end_interrupt_handling();

// The clean-up itself, shared by both platforms: stops, removes, prints the line. Does
// nothing once end_interrupt_handling() has returned.
void clean_up_after_interrupt(std::string_view what) noexcept;

}  // namespace runner

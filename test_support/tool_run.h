#pragma once

#include "support/process.h"

namespace test_support {

// support::run for a test that judges what a started program does, not how a start fails (a
// whole suite, or many children at once). Under wine
// CreateProcessW now and then fails with ERROR_INTERNAL_ERROR (1359), which wine's
// NtCreateUserProcess gives when the new process ended before it reported its start; such a
// start is tried again, up to three times in all. Everywhere else it is support::run.
support::Result<support::ToolOutput> run_program(const support::ToolCommand& command);

// run_program for a test that needs the run made: one that could not be made at all throws
// std::runtime_error with the reason, which fails the test that asked for it.
support::ToolOutput run_ok(const support::ToolCommand& command);

}  // namespace test_support

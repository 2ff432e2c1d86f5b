#pragma once

// A case runner for suite programs. A suite declares its cases with CASE_BODY, lists them in a
// constant table with CASE_ENTRY (ordered by name), and hands the table to run_cases from main:
//
//   CASE_BODY(stdin_body_accepted) {
//     runner::check(status == 0, "expected success; status=" + std::to_string(status));
//   }
//
//   int main(int argc, char** argv) {
//     static constexpr std::array kCases{
//         CASE_ENTRY(stdin_body_accepted).with_kind(runner::CaseKind::integration),
//     };
//     static_assert(runner::sorted_by_name(kCases));
//     runner::run_cases(kCases, argc, argv);
//     return 0;
//   }
//
// Environment: CASE_RUNNER_THREADS caps how many cases run at once when --test-threads is not
// given (a positive integer); CASE_RUNNER_BACKTRACE set to anything but "0" adds a stack trace
// of the failing step to the failure text; CASE_RUNNER_TIMEOUT gives each case's tool a time
// limit in seconds when --timeout is not given; CASE_RUNNER_OUTPUT_LIMIT caps the bytes it may
// write to each output stream when --output-limit is not given (both read by the case through
// run_settings().limits); CASE_RUNNER_ARTIFACTS names the folder failing tries leave their
// artifacts in when --artifacts is not given (read through run_settings().artifacts; a case
// hands them over through case_artifacts()).
// SIGINT, SIGTERM and SIGHUP stop every running tool and remove every temporary home before
// the process ends by the signal. `--help` lists the options.
//
// This header brings everything a suite uses: the case table and the checks as well.

#include <span>

#include "runner/case_table.h"
#include "runner/checks.h"

namespace runner {

// Runs the cases selected by the command line and prints the report on standard output.
// Returns only when every selected case passed (or after a listing or help); otherwise it
// ends the process itself with status 101.
void run_cases(std::span<const CaseEntry> cases, int argc, char** argv);

}  // namespace runner

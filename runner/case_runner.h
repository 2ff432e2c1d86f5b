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
// `--help` lists the options and the environment variables the runner reads, from the option
// table in runner/options.cpp; a suite hands the variables it reads itself to run_cases, so
// that they are listed too.
//
// This header brings everything a suite uses: the case table and the checks as well.

#include <span>

#include "runner/case_table.h"
#include "runner/checks.h"
#include "runner/options.h"

namespace runner {

// Runs the cases selected by the command line and prints the report on standard output.
// Returns only when every selected case passed (or after a listing or help); otherwise it
// ends the process itself with status 101. suite_variables are variable rows (no option) that
// the suite reads, listed by --help and --help-markdown after the runner's own.
void run_cases(std::span<const CaseEntry> cases, int argc, char** argv,
               std::span<const OptionRow> suite_variables = {});

}  // namespace runner

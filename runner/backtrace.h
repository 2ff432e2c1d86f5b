#pragma once

#include <string>
#include <string_view>

namespace runner {

inline constexpr std::string_view kBacktraceVariable = "CASE_RUNNER_BACKTRACE";

// Whether this platform captures traces that name functions; where it cannot, the failure text
// offers no backtrace at all.
bool backtrace_supported();

// Whether the user asked for backtraces: the variable set to anything but "0" or empty.
bool backtrace_variable_on();

// Whether the user asked for backtraces and they work.
bool backtraces_enabled();

// The calling thread's stack, innermost frame first, one numbered frame a line.
std::string capture_backtrace();

}  // namespace runner

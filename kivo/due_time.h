#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace kivo {

// The latest due time kivo accepts, so that every due time has a four-digit year.
inline constexpr std::chrono::sys_seconds kLatestDueTime{std::chrono::seconds{253402300799}};

// The due time for a <when> of the form "+<count><unit>" (count a positive decimal number,
// unit one of s, m, h, d) counted from now. Throws Failure (invalid_value) naming the value
// when it is malformed or lands after kLatestDueTime.
std::chrono::sys_seconds due_time(std::string_view when, std::chrono::sys_seconds now);

}  // namespace kivo

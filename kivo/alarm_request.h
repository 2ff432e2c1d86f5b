#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <variant>

#include "kivo/alarm_body.h"

namespace kivo {

struct HelpRequest {};

struct NewAlarmRequest {
  std::string id;
  std::chrono::sys_seconds due;
  BodySource body;
};

using Request = std::variant<HelpRequest, NewAlarmRequest>;

inline constexpr std::size_t kMaxIdLength = 64;

// Reads the arguments after the program name:
//   new-alarm <id> <when> [--message-file <path> | -- <body>]   or   --help
// The id must be 1 to kMaxIdLength characters of A-Z a-z 0-9 . _ -, not start with a dot and
// not be a device name that Windows reserves (CON, NUL, COM1, ...), since it names a file.
// The due time is <when> counted from now. Throws Failure: usage for the shape of the command
// line, checked first; invalid_value for a bad id or when.
Request parse_request(std::span<const std::string> arguments, std::chrono::sys_seconds now);

// What --help prints.
std::string usage_text();

}  // namespace kivo

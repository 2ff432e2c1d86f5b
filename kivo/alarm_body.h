#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace kivo {

// Where the reminder text comes from.
struct StandardInputBody {};
struct MessageFileBody {
  std::filesystem::path path;
};
struct ArgumentBody {
  std::string text;
};
using BodySource = std::variant<StandardInputBody, MessageFileBody, ArgumentBody>;

inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Throws Failure (invalid_value) naming the body's source when the body is empty, only
// whitespace (Unicode White_Space), larger than kMaxBodyBytes, or, given as an argument, a
// path that an MSYS-based shell made from a slash-led argument. Only arguments are checked
// for that: the shell rewrites arguments, never file contents or standard input.
void validate_body(std::string_view body, const BodySource& source);

// The body's exact bytes from its source, validated. Throws Failure (invalid_value) when the
// source cannot be read.
std::string take_body(const BodySource& source);

}  // namespace kivo

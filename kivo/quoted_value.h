#pragma once

#include <string>
#include <string_view>

namespace kivo {

// Puts a user-supplied value into a one-line message: double-quoted, with quotes escaped and
// control characters and invalid UTF-8 escaped as support::printable does (backslashes stay as
// they are, for readable Windows paths), and cut short (with its full length noted) when very
// long.
std::string quoted_value(std::string_view value);

}  // namespace kivo

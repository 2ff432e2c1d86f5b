#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support {

// Reads the suite's own environment; never changes it.
// The value as UTF-8 text; nullopt when unset or when the value is not valid text.
std::optional<std::string> environment_text(std::string_view name);

// The value exactly as the system holds it, as a path (bytes on POSIX, UTF-16 on Windows), so
// that a path which is not valid text still names its file; nullopt only when unset.
std::optional<std::filesystem::path> environment_path(std::string_view name);

// The value exactly as the system holds it, in path_to_text's form (bytes on POSIX; on Windows
// UTF-16, an unpaired surrogate kept), for values such as command words that must reach a
// child unchanged; nullopt only when unset.
std::optional<std::string> environment_value(std::string_view name);

// Every "NAME=value" entry, in the system's order, in path_to_text's form: bytes as they are on
// POSIX; on Windows converted from UTF-16, an unpaired surrogate kept.
std::vector<std::string> environment_entries();

// Names of the set variables that start with prefix, sorted ascending.
std::vector<std::string> environment_names_with_prefix(std::string_view prefix);

// Absolute path of the running program.
Result<std::filesystem::path> current_executable();

// The machine's host name, as reports name where they ran; empty when the system has none.
std::string host_name();

}  // namespace support

#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

// The environment variable's value as a path (read as UTF-16 on Windows); nullopt if unset.
std::optional<std::filesystem::path> environment_path(const char* name);

// Standard input in binary mode, read to its end or until max_bytes bytes have come. Throws
// IoError with the system's reason.
std::string read_standard_input(std::size_t max_bytes);

}  // namespace kivo

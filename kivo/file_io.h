#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/error.h"

namespace kivo {

// The file's bytes, unchanged, up to max_bytes of them. Only a regular file is read: anything
// else (a directory, FIFO, device) is refused without waiting on it. The error holds only the
// reason: the caller names the file.
support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes);

}  // namespace kivo

#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.h"

namespace kivo {

// The file's bytes, unchanged, up to max_bytes of them. Only a regular file is read: anything
// else (a directory, FIFO, device) is refused without waiting on it. The error holds only the
// reason: the caller names the file.
support::Result<std::string> read_file_prefix(const std::filesystem::path& path,
                                              std::size_t max_bytes);

// Gives target the content bytes so that a reader, or the file system after a crash, sees
// either the old file or the complete new one: the bytes go to a new temporary file beside
// target, named with a leading dot, are flushed to disk, and the file is renamed over target.
// The error names the failed step; the temporary file is removed on failure.
support::Result<void> replace_file_atomically(const std::filesystem::path& target,
                                              std::string_view content);

}  // namespace kivo

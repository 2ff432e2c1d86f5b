#pragma once

#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace support {

// Creates path and any missing parents; an existing directory is fine.
Result<void> create_directories(const std::filesystem::path& path);

// Whether path names a regular file, following links; false when it cannot be told. Paths past
// MAX_PATH work on Windows too.
bool is_regular_file(const std::filesystem::path& path);

// Writes bytes as the whole content of path, creating or truncating it; no newline
// translation on any platform.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes to a new file beside path, then renames it over path, so that a reader sees the
// old content or the new, never a part. The file beside is removed when a step fails.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace support

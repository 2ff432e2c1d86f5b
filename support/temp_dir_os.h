#pragma once

// The platform half of temp_dir.cpp; each platform file defines these.

#include <cstddef>
#include <filesystem>
#include <span>
#include <system_error>

#include "support/error.h"

namespace support::detail {

// The temporary directory as the platform configures it; it may still be relative.
Result<std::filesystem::path> configured_temp_directory();

// Fails, naming the folder, when another user may rename what is in folder or in a folder above
// it.
Result<void> check_entries_stay(const std::filesystem::path& folder);

// Fills out from the operating system's random source; false when the source doesn't answer.
bool os_random(std::span<std::byte> out) noexcept;

}  // namespace support::detail

#pragma once

// The platform's part of the PATH lookup; used only by program_lookup.cpp and its tests.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace support::detail {

// The folders PATH lists, in order, with the platform's default when it is unset.
std::vector<std::filesystem::path> search_folders();

// The names a word may have on disk, in the order they are tried.
std::vector<std::filesystem::path> candidate_names(std::string_view word);

// Whether path is a regular file this process may run.
bool is_runnable_file(const std::filesystem::path& path);

// What unrunnable_program says about path.
std::optional<Error> unrunnable_file(const std::filesystem::path& path);

// The characters that separate folders in a command word.
std::string_view directory_separators();

// The system part of the target triple, e.g. linux-gnu or w64-mingw32.
std::string_view target_system();

}  // namespace support::detail

#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

// Paths travel inside kivo as UTF-8 text; these convert without going through the narrow
// code page, which on Windows cannot hold every file name.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_from_path(const std::filesystem::path& path);

}  // namespace kivo

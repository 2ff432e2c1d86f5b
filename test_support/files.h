#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// The whole content of a file, bytes unchanged. Throws std::runtime_error naming the file when
// it cannot be read, which fails the test.
std::string read_file(const std::filesystem::path& path);

// Makes link a link to the directory target. Under wine it is a Linux symbolic link, which wine
// reports as a reparse point, so the tests need no privilege to make one; false when no link can
// be made here.
bool make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace test_support

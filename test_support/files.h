#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// The whole content of a file, bytes unchanged. Throws std::runtime_error naming the file when
// it cannot be read, which fails the test.
std::string read_file(const std::filesystem::path& path);

}  // namespace test_support

#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// The program the build made under this name, as CTest publishes it in BUILT_BIN_<name>.
// Throws std::runtime_error naming the variable when it is not set, which fails the test.
std::filesystem::path built_program(std::string_view name);

// The child the process tests run: it does what its arguments tell it.
inline std::filesystem::path stub_tool() {
  return built_program("stub_tool");
}

}  // namespace test_support

#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace test_support {

// A command that runs the suite program without the developer's own settings: none of this
// process's CASE_RUNNER_*, BUILT_BIN_* or NO_COLOR, nor names with the extra prefixes, reach
// it. Each test adds what it sets.
support::ToolCommand clean_suite_command(
    const std::filesystem::path& suite,
    std::initializer_list<std::string_view> extra_prefixes = {});

// For a test that starts a program with execve itself: the texts' pointers, ended by a null
// one. The texts must outlive the result.
std::vector<char*> exec_pointers(std::vector<std::string>& texts);

}  // namespace test_support

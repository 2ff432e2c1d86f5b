#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "support/process.h"

namespace test_support {

// A command that runs the suite program without the developer's own settings: none of this
// process's CASE_RUNNER_*, BUILT_BIN_* or NO_COLOR, nor names with the extra prefixes, reach
// it. Each test adds what it sets.
support::ToolCommand clean_suite_command(
    const std::filesystem::path& suite,
    std::initializer_list<std::string_view> extra_prefixes = {});

}  // namespace test_support

#pragma once

#include "support/process.h"

namespace test_support {

// Runs command through support::run. A run that could not be made at all throws
// std::runtime_error with the reason, which fails the test that asked for it.
support::ToolOutput run_ok(const support::ToolCommand& command);

}  // namespace test_support

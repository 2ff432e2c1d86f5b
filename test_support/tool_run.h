#pragma once

#include <string_view>

#include "support/byte_buffer.h"
#include "support/process.h"

namespace test_support {

// Runs command through support::run. A run that could not be made at all throws
// std::runtime_error with the reason, which fails the test that asked for it.
support::ToolOutput run_ok(const support::ToolCommand& command);

// bytes in the buffer a run captures a stream into, as a case quotes it; throws
// std::runtime_error when it cannot hold them.
support::ByteBuffer captured_output(std::string_view bytes);

}  // namespace test_support

#pragma once

// The platform half of test_support.cpp; each platform file defines these.

#include <optional>
#include <string>

namespace test_support::detail {

// Sets the variable for this process and the children it starts; nullopt removes it.
void set_variable(const std::string& name, const std::optional<std::string>& value);

}  // namespace test_support::detail

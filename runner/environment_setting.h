#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runner {

// The value of one of the runner's environment variables; nullopt when unset. A value that is
// not valid text still counts as set, as UTF-8 with its bad bytes kept where the system allows,
// so that it is reported rather than silently ignored.
std::optional<std::string> environment_setting(std::string_view name);

}  // namespace runner

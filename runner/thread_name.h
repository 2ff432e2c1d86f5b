#pragma once

#include <string>
#include <string_view>

namespace runner {

// Names the calling thread for debuggers, cut to what the platform holds.
void name_current_thread(std::string_view name);

// The calling thread's name as the platform holds it; empty when it has none.
std::string current_thread_name();

}  // namespace runner

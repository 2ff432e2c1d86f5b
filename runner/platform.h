#pragma once

#include <string>
#include <string_view>

namespace runner {

// Makes the standard streams safe to use: each of them open (a missing one is opened on the
// null device), and a write to a closed pipe an error to report rather than a fatal signal.
void prepare_standard_streams();

// Whether standard output is a terminal that shows colour escapes.
bool standard_output_shows_colour();

// Names the calling thread for debuggers, cut to what the platform holds.
void name_current_thread(std::string_view name);

// The calling thread's name as the platform holds it; empty when it has none.
std::string current_thread_name();

}  // namespace runner

#pragma once

namespace runner {

// Makes the standard streams safe to use: each of them open (a missing one is opened on the
// null device), and a write to a closed pipe an error to report rather than a fatal signal.
void prepare_standard_streams();

// Whether standard output is a terminal that shows colour escapes.
bool standard_output_shows_colour();

}  // namespace runner

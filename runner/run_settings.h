#pragma once

namespace runner {

// Whether a failing case keeps its temporary home for inspection (--keep-home), and prints
// where it is, instead of removing it. Passing cases remove theirs all the same.
bool keep_failed_homes();

// Set by the runner from the command line before any case starts.
void set_keep_failed_homes(bool keep);

}  // namespace runner

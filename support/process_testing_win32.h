#pragma once

// A hook for the Windows tests of run(); never used by programs.

namespace support::testing {

// The next `count` program starts fail as wine now and then fails one: CreateProcessW gives
// ERROR_INTERNAL_ERROR and no process is left. Zero (the default) turns it off.
void abandon_next_starts(int count);

}  // namespace support::testing

#pragma once

// Hooks for the tests of run(); never used by programs.

#include <chrono>
#include <cstddef>
#include <string>

namespace support::testing {

// The next `successes` helper threads of run() start normally (or take their work from a
// waiting one) and the one after that fails as if the system had refused it
// (std::system_error, EAGAIN). A negative value turns the failure off, which is the default.
void fail_thread_creation_after(int successes);

// Undoes stop_all_runs() for the runs that start afterwards.
void allow_runs_again();

// From now on a reader's buffer cannot grow past `bytes`, as if memory had run out there.
// SIZE_MAX (the default) lifts the limit.
void limit_output_capacity(std::size_t bytes);

// From now on each read of a reader waits this long first, as a reader busy growing a large
// buffer would fall behind. Zero (the default) turns it off.
void delay_reads(std::chrono::milliseconds delay);

// From now on each run waits this long between its program's start and its registration for
// stop_all_runs(), as a thread the system holds back there would. Zero (the default) turns it
// off.
void delay_registration(std::chrono::milliseconds delay);

}  // namespace support::testing

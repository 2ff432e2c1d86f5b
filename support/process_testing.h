#pragma once

// Hooks for the tests of run(); never used by programs.

namespace support::testing {

// The next `successes` helper threads of run() start normally and the one after that fails
// as if the system had refused it (std::system_error, EAGAIN). A negative value turns the
// failure off, which is the default.
void fail_thread_creation_after(int successes);

// Undoes stop_all_runs() for the runs that start afterwards.
void allow_runs_again();

}  // namespace support::testing

namespace support::detail {

// Called by each platform's run() right before it creates a helper thread.
void before_thread_creation();

}  // namespace support::detail

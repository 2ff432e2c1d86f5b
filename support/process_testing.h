#pragma once

// Hooks for the tests of run(); never used by programs.

#include <chrono>
#include <cstddef>
#include <string>

namespace support::testing {

// The next `successes` helper threads of run() start normally and the one after that fails
// as if the system had refused it (std::system_error, EAGAIN). A negative value turns the
// failure off, which is the default.
void fail_thread_creation_after(int successes);

// Undoes stop_all_runs() for the runs that start afterwards.
void allow_runs_again();

// From now on a reader's buffer cannot grow past `bytes`, as if memory had run out there.
// SIZE_MAX (the default) lifts the limit.
void limit_output_capacity(std::size_t bytes);

// From now on each read of a reader waits this long first, as a reader busy growing a large
// buffer would fall behind. Zero (the default) turns it off.
void delay_reads(std::chrono::milliseconds delay);

}  // namespace support::testing

namespace support::detail {

// Called by each platform's run() right before it creates a helper thread.
void before_thread_creation();

// Called by each platform's readers before each read.
void before_read() noexcept;

// Makes room in a reader's buffer for `count` more bytes. When it must grow, it grows to
// `reservation` at once if that is larger (where untouched pages cost no memory: copying what
// was read, and faulting in the copy, is most of what capturing costs), else fourfold. False
// when no memory could be had.
bool make_room(std::string& buffer, std::size_t count, std::size_t reservation) noexcept;

}  // namespace support::detail

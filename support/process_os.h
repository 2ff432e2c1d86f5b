#pragma once

// The platform half of process.cpp: primitives only, each platform file defines these. The
// deadline, the stops and their graces, the held-output notice, abandoning output, the sweep for
// leftovers and the output limit are process.cpp's, the same on every platform.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "support/error.h"
#include "support/process.h"

namespace support::detail {

// A started program, in a process group (POSIX) or job object (Windows) of its own, with the
// run's ends of its three pipes. Until reaped, it is stopped with all it started and reaped when
// its owner lets go of it.
struct Child;
struct ChildDeleter {
  void operator()(Child* child) const noexcept;
};
using OwnedChild = std::unique_ptr<Child, ChildDeleter>;

// Starts a command that invalid_command() accepts. The notice (raise_notice) is made only when
// with_notice is set.
Result<OwnedChild> spawn(const ToolCommand& command, bool with_notice);

// --- On the helper threads. Once interrupt_io() has been called, every one of these returns
// soon, and at once from then on.

// Writes the body to the program's standard input, then closes it. A write error only means the
// program stopped reading, and ends the writing quietly.
void write_input(Child& child, std::string_view body) noexcept;
// Closes the program's standard input without writing to it.
void close_input(Child& child) noexcept;

// Waits until the stream has something to read or has ended. Returns how many bytes are known
// to be waiting (0 when that is not known, as at the end of the stream), or nullopt once
// interrupted.
std::optional<std::size_t> await_output(Child& child, OutputStream stream) noexcept;

enum class ReadStatus { data, end, failed, interrupted };
struct ReadResult {
  ReadStatus status = ReadStatus::failed;
  std::size_t count = 0;  // with data
};
// Reads up to `room` bytes into `into`.
ReadResult read_output(Child& child, OutputStream stream, char* into, std::size_t room) noexcept;

// Makes every call above return soon, now and later. Any thread may call it, any number of
// times; where a call already under way can miss it (Windows), calling it again catches that.
void interrupt_io(Child& child) noexcept;

// Whether something still holds the stream's write end open. Called only once its reader has
// stopped.
bool output_held(Child& child, OutputStream stream) noexcept;

// From a reader that passed the output limit: makes wait_for_exit() return `noticed`.
void raise_notice(Child& child) noexcept;

// --- On the run's own thread.

enum class ExitWait { exited, time_passed, noticed };
// Until the program has exited (it stays unreaped), until `until` has passed, or (with
// watch_notice) until the notice is raised. After a failure the program counts as lost: its
// number may already be a stranger's, so nothing signals or reaps it from then on. Errors name
// no path.
Result<ExitWait> wait_for_exit(Child& child,
                               std::optional<std::chrono::steady_clock::time_point> until,
                               bool watch_notice);

enum class Stop { polite, forced };
// Stops the program and every process of its group or job, and (POSIX) what it left that this
// process adopted, the whole tree of those down; after reap(), only what is left of those. Returns
// false, doing nothing, for a polite stop where the platform has none (Windows). Safe from another
// thread until reap().
bool stop_tree(Child& child, Stop how) noexcept;

// Reaps the exited program and returns its status: the exit code, or 128 + N for a POSIX
// signal N. Errors name no path.
Result<std::uint32_t> reap(Child& child);

// Whether a process other than a zombie is left in the group or job, or among what this process
// adopted from the run.
bool tree_alive(Child& child) noexcept;

// Whether a process other than the program, and other than a zombie, is in the group or job or
// among what this process adopted from the run, or a stop has already reached one of the latter.
bool others_alive(Child& child) noexcept;

}  // namespace support::detail

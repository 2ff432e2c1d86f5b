#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_buffer.h"
#include "support/error.h"

namespace support {

// How far a run may go before its program, and every process it started, is stopped.
struct RunLimits {
  // When it passes, the run returns with timed_out set. Absent: no limit.
  std::optional<std::chrono::duration<double>> time_limit{};
  // The most bytes kept of each output stream. Once one stream has more, the run returns with
  // overflowed set. Absent: no limit.
  std::optional<std::size_t> output_limit{};

  bool operator==(const RunLimits&) const = default;
};

// A prepared run of a program: arguments reach it one by one, never through a shell.
struct ToolCommand {
  std::filesystem::path program{};  // started as given, never looked up on PATH
  // Program name not included. Arguments, variable names and values are in path_to_text's
  // form: UTF-8, save what the system holds that is not valid text (bytes on POSIX, an unpaired
  // surrogate on Windows), which reaches the child unchanged.
  std::vector<std::string> arguments{};
  // Set on top of the inherited environment, for the child only; a name that is already set
  // is replaced, never added twice.
  std::vector<std::pair<std::string, std::string>> environment{};
  // Inherited variables the child does not get (unless environment sets them again).
  std::vector<std::string> removed_environment{};
  std::optional<std::string> body{};  // bytes for standard input; absent: closed without data
  RunLimits limits{};
  // Called once, on the thread in run(), when the program has exited but kOutputHeldNotice
  // later a process it started still holds its output open; the run goes on waiting.
  std::function<void(std::chrono::milliseconds since_exit)> on_output_held{};

  ToolCommand& arg(std::string value);
  ToolCommand& args(std::initializer_list<std::string_view> values);
  ToolCommand& env(std::string name, std::string value);
  ToolCommand& unset_env(std::string name);
  ToolCommand& set_body(std::string bytes);
};

enum class OutputStream { standard_output, standard_error };

struct ToolOutput {
  // Exit code; a child killed by signal N reports 128 + N. Success is exactly 0.
  std::uint32_t status = 0;
  // What the program wrote, in buffers that grew without copying; decode_utf8_lossy takes them
  // over as they are.
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
  // The time limit passed: the program (status then tells the signal or the termination) and
  // the processes it started were stopped, and the output is what had arrived.
  bool timed_out = false;
  // With timed_out or overflowed: processes the program started were running too, and were
  // stopped with it.
  bool stopped_others = false;
  // Processes the program started were still running when the run ended, and were stopped.
  bool stopped_leftovers = false;
  // With timed_out: the program itself had exited before the limit, and it was a process it
  // started that still held its output.
  bool exited_before_limit = false;
  // The stream that passed output_limit first: it holds exactly output_limit bytes, and the
  // program and the processes it started were stopped.
  std::optional<OutputStream> overflowed{};
  // Even after the stop the output had not reached its end kAbandonGrace later, and the run
  // stopped reading it; the output is what had arrived.
  bool output_abandoned = false;
  // Then why: something outside the program's process group or job still held the output open.
  // False when the output had been closed and its rest was still being read.
  bool output_held_outside = false;

  bool success() const { return status == 0; }
};

// How long output may stay open after the program exited before on_output_held is called.
inline constexpr std::chrono::milliseconds kOutputHeldNotice{1000};
// How long a stopped process group or job gets between the polite and the forced stop.
inline constexpr std::chrono::milliseconds kStopGrace{200};
// How long, after a stop, output still open is waited for before the run stops reading it.
inline constexpr std::chrono::milliseconds kAbandonGrace{500};
// How long a process that has closed the output gets to finish exiting (wine can take some
// hundreds of ms) before it counts as left behind.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

// Starts the program with standard input, output and error on three new pipes, in a process
// group (POSIX) or job object (Windows) of its own, writes the body (if any) and closes
// standard input, reads both outputs to their end and waits for exit, up to the time limit if
// there is one. Whatever of the group or job still runs at the end is stopped. A start or wait
// failure comes back as the Error; failing to create a helper thread throws
// std::system_error, after the child has been stopped and reaped. The helper threads that read
// and write are kept for later runs, and new ones started only when all are busy.
Result<ToolOutput> run(const ToolCommand& command);

// From now on a process that a run's program started, in whatever process group or session, is
// adopted by this process when its parent exits (Linux: a child subreaper), so that its run
// finds it by the mark every process the run starts carries (SUPERVISOR_RUN_MARK) and stops it.
// Call once, before the first run. Nothing on Windows, where the job holds every descendant;
// where the system has no such thing, a process outside the group stays out of reach.
void adopt_orphans() noexcept;

// For the end of the process: stops and reaps every process it adopted that is not a run's own
// program, marked or not. One that cleared its environment carries no mark to tell its run by,
// but only a run's program can have left it.
void stop_orphans() noexcept;

// For interrupts: stops every program run() has started and not yet finished with, each with
// the processes it started, and makes every later run() stop its program as soon as it
// starts. Returns how many programs were stopped. Safe to call from any thread (not from a
// signal handler).
std::size_t stop_all_runs() noexcept;

// Why a command cannot be started as given (NUL in the program, an argument or a value; a
// variable name that is empty or holds '=' or NUL), with the same words on every platform;
// nullopt when it can.
std::optional<Error> invalid_command(const ToolCommand& command);

}  // namespace support

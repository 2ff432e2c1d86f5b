// Checks from the outside how kivo takes in the body of a new alarm: by standard input, from a
// message file, and as a positional argument that a shell has mangled into a path.
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/case_runner.h"
#include "suite/case_home.h"
#include "suite/suite_variables.h"
#include "suite/tool_command.h"
#include "suite/tool_location.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"

// A named namespace, not an anonymous one: its functions then keep their names in backtraces.
namespace new_alarm_intake {

namespace fs = std::filesystem;

using runner::expect_ok;
using runner::fail;
using support::ToolCommand;
using support::ToolOutput;

// "1.0" for a notice; the limit as the user gave it ("5", "0.25").
std::string tenths_text(std::chrono::duration<double> seconds) {
  return support::fixed_decimals(seconds.count(), 1);
}

std::string shortest_text(std::chrono::duration<double> seconds) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds.count());
  return std::string(buffer, error == std::errc() ? end : buffer);
}

// "4 MiB" for a whole number of KiB, MiB or GiB, else "4000 bytes" or "1 byte".
std::string size_text(std::size_t bytes) {
  constexpr std::pair<std::size_t, const char*> kUnits[] = {
      {std::size_t{1} << 30, "GiB"}, {std::size_t{1} << 20, "MiB"}, {std::size_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits)
    if (bytes % unit == 0)
      return std::to_string(bytes / unit) + " " + name;
  return support::counted(bytes, "byte", "bytes");
}

// What kept the run from reading kivo's output to its end after the stop, if anything did.
std::string abandoned_text(const ToolOutput& output) {
  if (!output.output_abandoned)
    return {};
  if (output.output_held_outside)
    return "; a process outside its group still held its output";
  return "; its output was still being read half a second after the stop and was cut short";
}

// Captured output is handed as written to the failure message, which decodes it in place (valid
// UTF-8 is never copied), counts it as written and takes it over page by page: a tool that
// floods its output costs its size, not a multiple. Valid UTF-8 is handed over whole, and a
// failed try's artifacts take kivo's bytes from the message; other bytes are only lent, so that
// they stay in the home's run for the artifacts while the message decodes its own copy.
runner::StreamOutput output_of(std::string_view stream, support::ByteBuffer& bytes) {
  if (support::is_valid_utf8(bytes))
    return runner::stream_output(stream, std::move(bytes));
  return runner::lent_stream_output(stream, bytes);
}

// A run stopped at a limit still shows what kivo wrote before the stop: the best clue to a hang.
[[noreturn]] void fail_with_output(
    std::string reason, ToolOutput& output,
    runner::SourceLocation where = runner::SourceLocation::current()) {
  fail(runner::message(std::move(reason), "; stdout=", output_of("stdout", output.stdout_bytes),
                       " stderr=", output_of("stderr", output.stderr_bytes)),
       where);
}

// What a stop at a limit ended: kivo, and what it started only when there was any.
std::string stopped_text(const ToolOutput& output) {
  return output.stopped_others ? "stopped it and the processes it started" : "stopped it";
}

// Runs kivo within the runner's time and output limits; a run that passes one fails the case,
// and what kivo left running is stopped and said.
ToolOutput& run_tool(CaseHome& home, ToolCommand command) {
  command.limits = runner::run_settings().limits;
  command.on_output_held = [](std::chrono::milliseconds since_exit) {
    runner::case_notice("kivo exited " + tenths_text(since_exit) +
                        " s ago but a process it started still holds its output open");
  };
  home.hold_command(command);
  std::optional<support::Result<ToolOutput>> output;
  try {
    output.emplace(support::run(command));
  } catch (const std::system_error& refused) {
    fail("failed to spawn thread: " + support::describe({.operation = "start a thread for",
                                                         .path = command.program,
                                                         .code = refused.code(),
                                                         .reason = {}}));
  }
  if (!*output)
    fail("spawn kivo: " + support::describe(output->error()));
  ToolOutput& result = home.hold_output(std::move(output->value()));
  if (result.overflowed) {
    const bool on_output = *result.overflowed == support::OutputStream::standard_output;
    fail_with_output("kivo wrote more than " + size_text(*command.limits.output_limit) + " to " +
                         (on_output ? "standard output" : "standard error") + "; " +
                         stopped_text(result) + abandoned_text(result),
                     result);
  }
  if (result.timed_out && result.exited_before_limit) {
    fail_with_output("kivo exited, but a process it started still held its output after " +
                         shortest_text(*command.limits.time_limit) + " s; stopped it" +
                         abandoned_text(result),
                     result);
  }
  if (result.timed_out) {
    fail_with_output("kivo did not finish within " + shortest_text(*command.limits.time_limit) +
                         " s; " + stopped_text(result) + abandoned_text(result),
                     result);
  }
  if (result.stopped_leftovers)
    runner::case_notice("kivo left processes running; stopped them");
  return result;
}

// The label is doubled on purpose: it is the form scripts and CI logs already match on, so it
// keeps it however odd it reads. A Windows crash code comes out as its unsigned decimal value.
std::string status_text(const ToolOutput& output) {
  return "ExitStatus(ExitStatus(" + std::to_string(output.status) + "))";
}

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

// Which of kivo's streams an acceptance that failed on its status quotes; the messages differ
// by case, and users match on them.
enum class QuotedOnFailedStatus { both_streams, standard_error };

// The one verdict of every accepted body: kivo exits 0 and says on standard error that it
// scheduled the alarm. A failure names the case's own line.
void expect_scheduled(ToolOutput& output, QuotedOnFailedStatus quoted,
                      runner::SourceLocation where = runner::SourceLocation::current()) {
  if (!output.success()) {
    const std::string status = "expected success; status=" + status_text(output);
    fail(quoted == QuotedOnFailedStatus::both_streams
             ? runner::message(status, " stdout=", output_of("stdout", output.stdout_bytes),
                               " stderr=", output_of("stderr", output.stderr_bytes))
             : runner::message(status, " stderr=", output_of("stderr", output.stderr_bytes)),
         where);
  }
  if (!contains(output.stderr_bytes, "NEW-ALARM-SCHEDULED")) {
    fail(runner::message("expected scheduled status; stderr=",
                         output_of("stderr", output.stderr_bytes)),
         where);
  }
}

CASE_BODY(stdin_body_accepted) {
  CaseHome home;
  ToolCommand command = isolated_tool_command(home);
  command.args({"new-alarm", "test-id", "+1h"});
  command.set_body("stdin reminder body");
  expect_scheduled(run_tool(home, command), QuotedOnFailedStatus::both_streams);
  home.remove();
}

CASE_BODY(message_file_body_accepted) {
  CaseHome home;
  home.write({{.path = "msg.txt", .bytes = "reminder from file\n"}});
  const fs::path message_file = home.path() / "msg.txt";
  ToolCommand command = isolated_tool_command(home);
  command.args({"new-alarm", "test-id", "+1h", "--message-file"});
  command.arg(support::path_to_text(message_file));
  expect_scheduled(run_tool(home, command), QuotedOnFailedStatus::standard_error);
  home.remove();
}

CASE_BODY(positional_mangled_body_rejected) {
  CaseHome home;
  ToolCommand command = isolated_tool_command(home);
  command.args({"new-alarm", "test-id", "+1h", "--", "C:/Program Files/Git/gsd-plan-phase 19"});
  ToolOutput& output = run_tool(home, command);
  if (output.success())
    fail(runner::message("expected non-zero exit; stderr=",
                         output_of("stderr", output.stderr_bytes)));
  if (!contains(output.stderr_bytes, "MSYS-mangled") &&
      !contains(output.stderr_bytes, "NEW-ALARM-INVALID"))
    fail(runner::message("expected rejection diagnostic; stderr=",
                         output_of("stderr", output.stderr_bytes)));
  home.remove();
}

}  // namespace new_alarm_intake

int main(int argc, char** argv) {
  using namespace new_alarm_intake;
  static constexpr std::array kCases{
      CASE_ENTRY(message_file_body_accepted).with_kind(runner::CaseKind::integration),
      CASE_ENTRY(positional_mangled_body_rejected).with_kind(runner::CaseKind::integration),
      CASE_ENTRY(stdin_body_accepted).with_kind(runner::CaseKind::integration),
  };
  static_assert(runner::sorted_by_name(kCases));
  runner::run_cases(kCases, argc, argv, suite_variables());
  return 0;
}

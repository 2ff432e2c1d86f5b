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
#include "suite/tool_command.h"
#include "suite/tool_location.h"
#include "support/files.h"
#include "support/process.h"
#include "support/shell_line.h"
#include "support/text.h"

// A named namespace, not an anonymous one: its functions then keep their names in backtraces.
namespace new_alarm_intake {

namespace fs = std::filesystem;

using runner::expect_ok;
using runner::fail;
using runner::stream_output;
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
  for (const auto& [unit, name] : kUnits) {
    if (bytes % unit == 0)
      return std::to_string(bytes / unit) + " " + name;
  }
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

// The line that reruns kivo by hand as the case runs it, for the case's failure. It needs the
// case's home, which only --keep-home keeps: without it the path is free, and in a shared
// temporary folder anyone may make it.
void offer_reproduction(const ToolCommand& command) {
  std::error_code unknown;
  const fs::path folder = fs::current_path(unknown);
  if (unknown)
    return;
  const support::Shell shell = support::native_shell();
  runner::case_reproduction(
      {.command = support::shell_line(command, folder, shell),
       // Named on Windows, where cmd and Git Bash are at hand as often as PowerShell.
       .shell = shell == support::Shell::powershell ? "PowerShell" : "",
       .note = runner::run_settings().keep_failed_home
                   ? std::string()
                   : "note: the temporary home was removed when the case failed, so do not run "
                     "the line below as it stands: in a shared temporary folder another user "
                     "may have made that path since; with --keep-home the home is kept and the "
                     "line runs as printed"});
}

// Captured output is decoded in place (valid UTF-8 is never copied) and handed to the failure
// message, which is built once and takes it over page by page: a tool that floods its output
// costs its size, not a multiple.
support::ByteBuffer text_of(support::ByteBuffer& bytes) {
  return support::decode_utf8_lossy(std::move(bytes));
}

// A run stopped at a limit still shows what kivo wrote before the stop: the best clue to a hang.
[[noreturn]] void fail_with_output(
    std::string reason, ToolOutput& output,
    runner::SourceLocation where = runner::SourceLocation::current()) {
  fail(runner::message(std::move(reason),
                       "; stdout=", stream_output("stdout", text_of(output.stdout_bytes)),
                       " stderr=", stream_output("stderr", text_of(output.stderr_bytes))),
       where);
}

// What the case ran, one item a line, values escaped as the report shows them.
std::string command_text(const ToolCommand& command, const fs::path& folder) {
  std::string text =
      "program: " + support::printable(support::path_to_text(command.program)) + "\n";
  for (const std::string& argument : command.arguments)
    text += "argument: " + support::printable(argument) + "\n";
  for (const auto& [name, value] : command.environment)
    text += "environment: " + support::printable(name + "=" + value) + "\n";
  for (const std::string& name : command.removed_environment)
    text += "unset: " + support::printable(name) + "\n";
  return text + "working folder: " + support::printable(support::path_to_text(folder)) + "\n";
}

// A script that reruns kivo as the case ran it, on a desk far from the run: in a fresh copy of
// the home kept beside it (as the working folder too, since the run's may not exist there),
// with KIVO naming kivo when it lives elsewhere. It prints kivo's exit status, ends with it,
// and removes the copy whatever ends it.
std::string reproduce_script(const ToolCommand& command, const fs::path& home,
                             const fs::path& tool) {
  const std::string tool_text = support::path_to_text(tool);
  const support::ShellStandIn stand_ins[] = {
      {.text = tool_text, .variable = "kivo"},
      {.text = support::path_to_text(home), .variable = "kivo_home"}};
  const support::Shell shell = support::native_shell();
  const std::string line = support::shell_line(command, home, shell, stand_ins);
  if (shell == support::Shell::posix_sh) {
    return "#!/bin/sh\n"
           "# Reruns kivo as the case ran it, in a fresh copy of home/ beside this script, and\n"
           "# prints its exit status. KIVO=/path/to/kivo runs another kivo.\n"
           "artifacts=$(cd \"$(dirname -- \"$0\")\" && pwd) || exit 125\n"
           "kivo=${KIVO:-" +
           support::sh_word(tool_text) +
           "}\n"
           "kivo_home=$(mktemp -d) || exit 125\n"
           "trap 'rm -rf -- \"$kivo_home\"' EXIT\n"
           "trap 'exit 129' HUP\n"
           "trap 'exit 130' INT\n"
           "trap 'exit 143' TERM\n"
           "cp -R -- \"$artifacts/home/.\" \"$kivo_home\" || exit 125\n" +
           line +
           "\n"
           "status=$?\n"
           "echo \"kivo exit status: $status\"\n"
           "exit \"$status\"\n";
  }
  return "# Reruns kivo as the case ran it, in a fresh copy of home\\ beside this script, and\n"
         "# prints its exit status. $env:KIVO names another kivo.\n"
         "$ErrorActionPreference = 'Stop'\n"
         "$kivo = if ($env:KIVO) { $env:KIVO } else { " +
         support::powershell_string(tool_text) +
         " }\n"
         "$kivo_home = Join-Path ([IO.Path]::GetTempPath()) ([IO.Path]::GetRandomFileName())\n"
         "[void](New-Item -ItemType Directory -Path $kivo_home)\n"
         "try {\n"
         "  Get-ChildItem -LiteralPath (Join-Path $PSScriptRoot 'home') -Force | "
         "Copy-Item -Destination $kivo_home -Recurse -Force\n"
         "  " +
         line +
         "\n"
         "  $status = $p.ExitCode\n"
         "} finally {\n"
         "  Remove-Item -LiteralPath $kivo_home -Recurse -Force\n"
         "}\n"
         "exit $status\n";
}

// With --artifacts: what a failure of this try keeps, gathered as kivo's run ends, while the
// home is as kivo left it.
void offer_artifacts(const CaseHome& home, const ToolCommand& command, const ToolOutput& output) {
  if (runner::run_settings().artifacts.empty())
    return;
  runner::Artifacts artifacts{.tree_name = "home"};
  if (support::Result<std::vector<support::TreeEntry>> tree = home.directory().read_tree(); tree)
    artifacts.tree = std::move(tree).value();
  else
    runner::case_notice("artifacts: cannot copy the home: " + support::describe(tree.error()));
  artifacts.files.emplace_back("stdout", output.stdout_bytes.str());
  artifacts.files.emplace_back("stderr", output.stderr_bytes.str());
  if (command.body)
    artifacts.files.emplace_back("body", *command.body);
  std::error_code unknown;
  artifacts.files.emplace_back("command", command_text(command, fs::current_path(unknown)));
  artifacts.script =
      support::native_shell() == support::Shell::posix_sh ? "reproduce.sh" : "reproduce.ps1";
  artifacts.files.emplace_back(artifacts.script,
                               reproduce_script(command, home.path(), locate_tool()));
  runner::case_artifacts(std::move(artifacts));
}

// Runs kivo within the runner's time and output limits; a run that passes one fails the case,
// and what kivo left running is stopped and said.
ToolOutput run_tool(const CaseHome& home, ToolCommand command) {
  offer_reproduction(command);
  command.limits = runner::run_settings().limits;
  command.on_output_held = [](std::chrono::milliseconds since_exit) {
    runner::case_notice("kivo exited " + tenths_text(since_exit) +
                        " s ago but a process it started still holds its output open");
  };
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
  ToolOutput& result = output->value();
  offer_artifacts(home, command, result);
  if (result.overflowed) {
    const bool on_output = *result.overflowed == support::OutputStream::standard_output;
    fail_with_output("kivo wrote more than " + size_text(*command.limits.output_limit) + " to " +
                         (on_output ? "standard output" : "standard error") +
                         "; stopped it and the processes it started" + abandoned_text(result),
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
                         " s; stopped it and the processes it started" + abandoned_text(result),
                     result);
  }
  if (result.stopped_leftovers)
    runner::case_notice("kivo left processes running; stopped them");
  return std::move(*output).value();
}

std::string status_text(const ToolOutput& output) {
  return "ExitStatus(ExitStatus(" + std::to_string(output.status) + "))";
}

bool contains(std::string_view text, std::string_view marker) {
  return text.find(marker) != std::string_view::npos;
}

CASE_BODY(stdin_body_accepted) {
  CaseHome home;
  ToolCommand command = isolated_tool_command(home.directory());
  command.args({"new-alarm", "test-id", "+1h"});
  command.set_body("stdin reminder body");
  ToolOutput output = run_tool(home, command);
  support::ByteBuffer stderr_text = text_of(output.stderr_bytes);
  if (!output.success()) {
    fail(runner::message("expected success; status=", status_text(output),
                         " stdout=", stream_output("stdout", text_of(output.stdout_bytes)),
                         " stderr=", stream_output("stderr", std::move(stderr_text))));
  }
  if (!contains(stderr_text, "NEW-ALARM-SCHEDULED")) {
    fail(runner::message("expected scheduled status; stderr=",
                         stream_output("stderr", std::move(stderr_text))));
  }
  home.remove();
}

CASE_BODY(message_file_body_accepted) {
  CaseHome home;
  expect_ok(home.directory().write_file("msg.txt", "reminder from file\n"));
  const fs::path message_file = home.path() / "msg.txt";
  ToolCommand command = isolated_tool_command(home.directory());
  command.args({"new-alarm", "test-id", "+1h", "--message-file"});
  command.arg(support::path_to_text(message_file));
  ToolOutput output = run_tool(home, command);
  support::ByteBuffer stderr_text = text_of(output.stderr_bytes);
  if (!output.success()) {
    fail(runner::message("expected success; status=", status_text(output),
                         " stderr=", stream_output("stderr", std::move(stderr_text))));
  }
  if (!contains(stderr_text, "NEW-ALARM-SCHEDULED")) {
    fail(runner::message("expected scheduled status; stderr=",
                         stream_output("stderr", std::move(stderr_text))));
  }
  home.remove();
}

CASE_BODY(positional_mangled_body_rejected) {
  CaseHome home;
  ToolCommand command = isolated_tool_command(home.directory());
  command.args({"new-alarm", "test-id", "+1h", "--", "C:/Program Files/Git/gsd-plan-phase 19"});
  ToolOutput output = run_tool(home, command);
  support::ByteBuffer stderr_text = text_of(output.stderr_bytes);
  if (output.success())
    fail(runner::message("expected non-zero exit; stderr=",
                         stream_output("stderr", std::move(stderr_text))));
  if (!contains(stderr_text, "MSYS-mangled") && !contains(stderr_text, "NEW-ALARM-INVALID"))
    fail(runner::message("expected rejection diagnostic; stderr=",
                         stream_output("stderr", std::move(stderr_text))));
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
  runner::run_cases(kCases, argc, argv);
  return 0;
}

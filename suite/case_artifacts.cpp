#include "suite/case_artifacts.h"

#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/case_runner.h"
#include "suite/reproduce_script.h"
#include "support/shell_line.h"
#include "support/text.h"

namespace new_alarm_intake {

namespace fs = std::filesystem;

using support::ToolCommand;
using support::ToolOutput;

namespace {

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

}  // namespace

std::optional<runner::Reproduction> reproduction_of(const ToolCommand& command) {
  std::error_code unknown;
  const fs::path folder = fs::current_path(unknown);
  if (unknown)
    return std::nullopt;
  // It needs the case's home, which only --keep-home keeps: without it the path is free, and in
  // a shared temporary folder anyone may make it.
  return runner::Reproduction{
      .command = support::shell_line(command, folder),
      .note = runner::run_settings().keep_failed_home
                  ? std::string()
                  : "note: the temporary home was removed when the case failed, so do not run the "
                    "line below as it stands: in a shared temporary folder another user may have "
                    "made that path since; with --keep-home the home is kept and the line runs "
                    "as printed"};
}

namespace {

// kivo's bytes on one stream: still in the run when the failure message did not take them
// over, else the message's quote of them, which is taken over only when they are valid text and
// so are kivo's bytes unchanged.
std::string_view output_bytes(const support::ByteBuffer& held, std::string_view stream,
                              const ArtifactSources& sources) {
  if (!held.empty())
    return held.view();
  for (const runner::QuotedOutput& quoted : sources.outputs)
    if (quoted.stream == stream)
      return sources.message.substr(quoted.offset, quoted.size);
  return {};
}

}  // namespace

runner::Artifacts gather_artifacts(const ArtifactSources& sources, ArtifactTexts& texts) {
  // The home is streamed into the artifacts as they are written, while it is still there.
  runner::Artifacts artifacts{.home = &sources.home};
  artifacts.given_trees.emplace_back(
      std::string(kRerunHome),
      std::vector<support::TreeEntry>(sources.at_start.begin(), sources.at_start.end()));
  if (sources.run.output) {
    artifacts.files.emplace_back("stdout",
                                 output_bytes(sources.run.output->stdout_bytes, "stdout", sources));
    artifacts.files.emplace_back("stderr",
                                 output_bytes(sources.run.output->stderr_bytes, "stderr", sources));
  }
  if (!sources.run.command)
    return artifacts;
  const ToolCommand& command = *sources.run.command;
  if (command.body)
    artifacts.files.emplace_back("body", *command.body);
  std::error_code unknown;
  texts.command = command_text(command, fs::current_path(unknown));
  artifacts.files.emplace_back("command", texts.command);
  artifacts.script =
      support::native_shell() == support::Shell::posix_sh ? "reproduce.sh" : "reproduce.ps1";
  texts.script = reproduce_script(command, sources.home_path, sources.run.tool);
  artifacts.files.emplace_back(artifacts.script, texts.script);
  return artifacts;
}

}  // namespace new_alarm_intake

#include "suite/case_artifacts.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/case_runner.h"
#include "suite/tool_location.h"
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
           "# A relative KIVO is taken from the folder this script is started in.\n"
           "case $kivo in /*) ;; */*) kivo=$(pwd)/$kivo ;; esac\n"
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
         "# A relative KIVO is taken from the folder this script is started in.\n"
         "if ($kivo.Contains('\\') -or $kivo.Contains('/')) {\n"
         "  $kivo = [IO.Path]::GetFullPath([IO.Path]::Combine($PWD.ProviderPath, $kivo))\n"
         "}\n"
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

}  // namespace

void offer_artifacts(const support::Directory& home, const fs::path& home_path,
                     const ToolCommand& command, const ToolOutput& output) {
  runner::Artifacts artifacts{.tree_name = "home"};
  if (support::Result<std::vector<support::TreeEntry>> tree = home.read_tree(); tree)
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
                               reproduce_script(command, home_path, locate_tool()));
  runner::case_artifacts(std::move(artifacts));
}

}  // namespace new_alarm_intake

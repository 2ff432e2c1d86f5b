#include "suite/case_artifacts.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/case_runner.h"
#include "suite/reproduce_script.h"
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

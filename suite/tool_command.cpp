/*
 * Prepares one case's run of kivo: the home is seeded first, then the tool is located and reported
 * to the home, and last the command gets its environment.
 */
#include "suite/tool_command.h"

#include <filesystem>
#include <string_view>

#include "runner/case_runner.h"
#include "suite/home_seed.h"
#include "suite/tool_location.h"
#include "support/text.h"

namespace new_alarm_intake {

namespace {

constexpr std::string_view kToolBuildPath = KIVO_BUILD_PATH;

}  // namespace

support::ToolCommand isolated_tool_command(CaseHome& home) {
  home.write(home_seed(kToolBuildPath));
  const std::filesystem::path tool = locate_tool();
  home.set_tool(tool);
  support::ToolCommand command = located_tool_command(tool);
  // The home variables are set on the command, so the wrapper, if any, starts with them too.
  command.env("HOME", support::path_to_text(home.path()))
      .env("USERPROFILE", support::path_to_text(home.path()))
      .env("SPT_HOME", support::path_to_text(home.path() / "spt"));
  return command;
}

}  // namespace new_alarm_intake

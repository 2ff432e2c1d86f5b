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

support::ToolCommand isolated_tool_command(const support::Directory& home_directory) {
  runner::expect_ok(seed_home(home_directory, kToolBuildPath));
  const std::filesystem::path& home = home_directory.path();
  support::ToolCommand command = located_tool_command();
  command.env("HOME", support::path_to_text(home))
      .env("USERPROFILE", support::path_to_text(home))
      .env("SPT_HOME", support::path_to_text(home / "spt"));
  return command;
}

}  // namespace new_alarm_intake

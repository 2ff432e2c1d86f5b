#pragma once

// PowerShell 7 for the tests that run what the suite writes for PowerShell. POSIX builds only:
// wine has no pwsh to run.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/environment.h"
#include "support/process.h"
#include "support/program_lookup.h"
#include "support/text.h"

namespace test_support {

// Where `dotnet tool install --global` puts pwsh: $HOME/.dotnet/tools; nullopt without HOME.
inline std::optional<std::filesystem::path> dotnet_tool_pwsh() {
  const std::optional<std::string> home = support::environment_text("HOME");
  if (!home || home->empty())
    return std::nullopt;
  return support::path_from_text(*home) / ".dotnet" / "tools" / "pwsh";
}

// pwsh on PATH, or as a .NET tool; nullopt when neither.
inline std::optional<std::filesystem::path> find_pwsh() {
  if (std::optional<std::filesystem::path> found = support::find_program_on_path("pwsh"))
    return found;
  std::optional<std::filesystem::path> tool = dotnet_tool_pwsh();
  std::error_code unknown;
  if (!tool || !std::filesystem::is_regular_file(*tool, unknown))
    return std::nullopt;
  return tool;
}

// pwsh running one script file, started in folder, under no profile; no time limit set.
inline support::ToolCommand pwsh_file_command(const std::filesystem::path& pwsh,
                                              const std::filesystem::path& folder,
                                              const std::filesystem::path& file) {
  support::ToolCommand command;
  command.program = "/bin/sh";
  command.args({"-c", "cd \"$1\" && shift && exec \"$@\"", "sh"});
  command.arg(support::path_to_text(folder)).arg(support::path_to_text(pwsh));
  command.args({"-NoProfile", "-NonInteractive", "-File"});
  command.arg(support::path_to_text(file));
  // Its first start would print a banner and write telemetry; errors come without colours.
  command.env("POWERSHELL_TELEMETRY_OPTOUT", "1").env("POWERSHELL_UPDATECHECK", "Off");
  command.env("NO_COLOR", "1");
  return command;
}

// Tests that need pwsh: skipped by name where it is missing, failed instead under CI=true,
// where scripts/install-deps has installed it.
class PwshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::filesystem::path> found = find_pwsh()) {
      pwsh_ = std::move(*found);
      return;
    }
    const std::optional<std::filesystem::path> tool = dotnet_tool_pwsh();
    const std::string missing = "pwsh (PowerShell 7) is not installed: not on PATH, and not at " +
                                (tool ? "'" + support::printable(support::path_to_text(*tool)) + "'"
                                      : std::string("$HOME/.dotnet/tools (HOME is not set)")) +
                                "; scripts/install-deps installs it where dotnet is present";
    if (support::environment_text("CI") == "true")
      FAIL() << missing;
    GTEST_SKIP() << missing;
  }

  std::filesystem::path pwsh_;
};

}  // namespace test_support

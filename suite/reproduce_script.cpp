#include "suite/reproduce_script.h"

#include "support/shell_line.h"
#include "support/text.h"

namespace new_alarm_intake {

namespace fs = std::filesystem;

using support::ToolCommand;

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

}  // namespace new_alarm_intake

/*
 * Builds the text of a script that repeats a run of kivo, for a POSIX shell or for PowerShell. The
 * command first becomes a single shell line in which the variables kivo and kivo_home stand for
 * the tool and the home. A wrapper for the chosen shell then goes around it: it settles which kivo
 * to run, copies the saved home to a temporary folder, runs the line, removes the copy and passes
 * the status on. The line works only after both variables are set, so that order matters in both
 * wrappers.
 */
#include "suite/reproduce_script.h"

#include "support/text.h"

namespace new_alarm_intake {

namespace fs = std::filesystem;

using support::ToolCommand;

namespace {

// Exit status 125 means the script could not prepare the rerun. The signal traps use 128 plus the
// signal's number, so SIGINT, which is 2, gives 130.
std::string sh_script(const std::string& line, const std::string& tool_text) {
  const std::string home(kRerunHome);
  // kivo_home is emptied before the traps are set, so an early signal cannot delete a folder named
  // by an inherited variable. The "./" put before a relative folder keeps cd from reading a name
  // such as "-x" as an option. KIVO=bin/kivo started in /work becomes /work/bin/kivo, while a bare
  // name has no slash and is left to the PATH search. The "/." in the cp source copies the home's
  // contents, dot files included, rather than the folder itself. The status must be saved right
  // after the line, before remove_copy changes it.
  return "#!/bin/sh\n"
         "# Reruns kivo as the case ran it, in a fresh copy of " +
         home +
         "/ beside this script, and prints\n"
         "# its exit status. KIVO=/path/to/kivo runs another kivo.\n"
         // A cd through CDPATH prints where it went, into the path taken from it.
         "unset CDPATH\n"
         "here=$(dirname -- \"$0\") || exit 125\n"
         "case $here in /*) ;; *) here=./$here ;; esac\n"
         "artifacts=$(cd \"$here\" && pwd) || exit 125\n"
         "kivo=$KIVO\n"
         "if [ -z \"$kivo\" ]; then " +
         support::sh_assignment("kivo", tool_text) +
         "; fi\n"
         "# A relative KIVO is taken from the folder this script is started in.\n"
         "case $kivo in /*) ;; */*) kivo=$(pwd)/$kivo ;; esac\n"
         // Each way out removes the copy itself: an EXIT trap's last command would set the
         // status in mksh.
         "kivo_home=\n"
         "remove_copy() { if [ -n \"$kivo_home\" ]; then rm -rf -- \"$kivo_home\"; fi; }\n"
         "trap 'remove_copy; exit 129' HUP\n"
         "trap 'remove_copy; exit 130' INT\n"
         "trap 'remove_copy; exit 143' TERM\n"
         "kivo_home=$(mktemp -d) || exit 125\n"
         "# mktemp follows TMPDIR, which may be relative; kivo runs in another folder.\n"
         "case $kivo_home in /*) ;; *) kivo_home=$(pwd)/$kivo_home ;; esac\n"
         "cp -R -- \"$artifacts/" +
         home + "/.\" \"$kivo_home\" || { remove_copy; exit 125; }\n" + line +
         "\n"
         // Not "status": zsh has it, read-only.
         "kivo_status=$?\n"
         "remove_copy\n"
         "echo \"kivo exit status: $kivo_status\"\n"
         "exit \"$kivo_status\"\n";
}

// The folder is created before the try, so the finally block has one to remove even when the
// copying or the run fails; the Stop preference turns a failed copy into such an exit.
std::string powershell_script(const std::string& line, const std::string& tool_text) {
  const std::string home(kRerunHome);
  // Path.Combine drops what precedes a rooted part, so an absolute path stays as it is and a
  // relative one is joined to PowerShell's own location, which can differ from the process's
  // working folder. Remove-Copy resets attributes first because Windows refuses to delete
  // read-only files, and empties a folder before deleting it because Delete() without arguments
  // takes only empty ones.
  return "# Reruns kivo as the case ran it, in a fresh copy of " + home +
         "\\ beside this script, and prints\n"
         "# its exit status. $env:KIVO names another kivo.\n"
         "$ErrorActionPreference = 'Stop'\n"
         "$kivo = if ($env:KIVO) { $env:KIVO } else { " +
         support::powershell_string(tool_text) +
         " }\n"
         "# A relative KIVO is taken from the folder this script is started in.\n"
         "if ($kivo.Contains('\\') -or $kivo.Contains('/')) {\n"
         "  $kivo = [IO.Path]::GetFullPath([IO.Path]::Combine($PWD.ProviderPath, $kivo))\n"
         "}\n"
         "# Removes a folder and what it holds; a link or junction goes itself, what it names\n"
         "# stays (Remove-Item -Recurse goes through junctions in Windows PowerShell 5.1).\n"
         "function Remove-Copy([IO.DirectoryInfo] $folder) {\n"
         "  foreach ($entry in $folder.GetFileSystemInfos()) {\n"
         "    if ($entry.Attributes -band [IO.FileAttributes]::ReparsePoint) {\n"
         "      $entry.Delete()\n"
         "    } elseif ($entry -is [IO.DirectoryInfo]) {\n"
         "      Remove-Copy $entry\n"
         "    } else {\n"
         "      $entry.Attributes = [IO.FileAttributes]::Normal\n"
         "      $entry.Delete()\n"
         "    }\n"
         "  }\n"
         "  $folder.Attributes = [IO.FileAttributes]::Directory\n"
         "  $folder.Delete()\n"
         "}\n"
         "# The temporary folder may be named relative; kivo runs in another folder.\n"
         "$kivo_home = [IO.Path]::GetFullPath([IO.Path]::Combine($PWD.ProviderPath,\n"
         "  [IO.Path]::GetTempPath(), [IO.Path]::GetRandomFileName()))\n"
         "[void][IO.Directory]::CreateDirectory($kivo_home)\n"
         "try {\n"
         "  Get-ChildItem -LiteralPath (Join-Path $PSScriptRoot '" +
         home +
         "') -Force | Copy-Item -Destination $kivo_home -Recurse -Force\n"
         // Dot-sourced, so that $p stays; the line's value is the status, unsigned.
         "  $kivo_status = . { " +
         line +
         " }\n"
         "  $kivo_exit_code = $p.ExitCode\n"
         "} finally {\n"
         "  Remove-Copy (Get-Item -LiteralPath $kivo_home -Force)\n"
         "}\n"
         "Write-Output \"kivo exit status: $kivo_status\"\n"
         "exit $kivo_exit_code\n";
}

}  // namespace

// The home is the path the run had; it need not exist any more, as the script works in a copy.
std::string reproduce_script(const ToolCommand& command, const fs::path& home, const fs::path& tool,
                             support::Shell shell) {
  const std::string tool_text = support::path_to_text(tool);
  // These variable names must match the ones both wrappers assign. With the home /tmp/h, an
  // argument /tmp/h/msg.txt then names msg.txt in the new copy.
  const support::ShellStandIn stand_ins[] = {
      {.text = tool_text, .variable = "kivo"},
      {.text = support::path_to_text(home), .variable = "kivo_home"}};
  const std::string line = support::shell_line(command, home, shell, stand_ins);
  return shell == support::Shell::posix_sh ? sh_script(line, tool_text)
                                           : powershell_script(line, tool_text);
}

}  // namespace new_alarm_intake

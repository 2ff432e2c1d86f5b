#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/process.h"
#include "support/shell_line.h"

namespace new_alarm_intake {

// The folder beside the script whose copy kivo reruns in: the home as kivo found it.
inline constexpr std::string_view kRerunHome = "home-at-start";

// A script that reruns kivo as the case ran it, on a desk far from the run: in a fresh copy of
// kRerunHome kept beside it (as the working folder too, since the run's may not exist
// there), with KIVO naming kivo when it lives elsewhere. It prints "kivo exit status: N", ends
// with kivo's status, and removes the copy whatever ends it, without following a link in it.
// For sh it is started by any POSIX shell (or zsh) from any folder; an interrupt ends it with
// the signal's status (129, 130, 143). Both are plain ASCII, the same in any code page or
// locale; the PowerShell one runs in Windows PowerShell 5.1 and PowerShell 7.
std::string reproduce_script(const support::ToolCommand& command, const std::filesystem::path& home,
                             const std::filesystem::path& tool,
                             support::Shell shell = support::native_shell());

}  // namespace new_alarm_intake

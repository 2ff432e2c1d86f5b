#pragma once

// The command each case runs kivo with: the tool as this run finds it, kept to the case's home.
#include "support/directory.h"
#include "support/process.h"

namespace new_alarm_intake {

// Seeds home with the configuration kivo expects and prepares a command that runs kivo
// against it; fails the case when either cannot be done.
support::ToolCommand isolated_tool_command(const support::Directory& home);

}  // namespace new_alarm_intake

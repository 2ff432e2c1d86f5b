#pragma once

// The command each case runs kivo with: the tool as this run finds it, kept to the case's home.
#include "suite/case_home.h"
#include "support/process.h"

namespace new_alarm_intake {

// Seeds home with the configuration kivo expects and prepares a command that runs kivo
// against it, telling the home which kivo it starts; fails the case when either cannot be done.
support::ToolCommand isolated_tool_command(CaseHome& home);

}  // namespace new_alarm_intake

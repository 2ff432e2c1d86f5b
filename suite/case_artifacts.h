#pragma once

#include <filesystem>

#include "support/directory.h"
#include "support/process.h"

namespace new_alarm_intake {

// Hands the runner what a failed try keeps with --artifacts: a copy of the home as kivo left it,
// kivo's output as it came, the body, the command, and a script that reruns it on another desk.
// Called only once the try has failed, so that a passing one reads and copies nothing.
void offer_artifacts(const support::Directory& home, const std::filesystem::path& home_path,
                     const support::ToolCommand& command, const support::ToolOutput& output);

}  // namespace new_alarm_intake

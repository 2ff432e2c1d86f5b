#pragma once

#include <filesystem>
#include <string>

#include "support/process.h"

namespace new_alarm_intake {

// A script that reruns kivo as the case ran it, on a desk far from the run: in a fresh copy of
// the home kept beside it (as the working folder too, since the run's may not exist there),
// with KIVO naming kivo when it lives elsewhere. It prints kivo's exit status, ends with it,
// and removes the copy whatever ends it.
std::string reproduce_script(const support::ToolCommand& command, const std::filesystem::path& home,
                             const std::filesystem::path& tool);

}  // namespace new_alarm_intake

#pragma once

#include <span>

#include "runner/options.h"

namespace new_alarm_intake {

// The environment variables the suite reads itself, beside the runner's: where kivo is, what
// starts it, and where the homes are made. --help and --help-markdown list them.
std::span<const runner::OptionRow> suite_variables();

}  // namespace new_alarm_intake

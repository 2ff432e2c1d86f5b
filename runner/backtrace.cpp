#include "runner/backtrace.h"

#include "runner/environment_setting.h"

namespace runner {

bool backtrace_requested() {
  const auto value = environment_setting(kBacktraceVariable);
  return backtrace_supported() && value && *value != "0";
}

}  // namespace runner

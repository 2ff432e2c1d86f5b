#include "runner/backtrace.h"

#include "runner/environment_setting.h"

namespace runner {

bool backtrace_asked() {
  const auto value = environment_setting(kBacktraceVariable);
  return value && *value != "0";
}

bool backtrace_requested() {
  return backtrace_supported() && backtrace_asked();
}

}  // namespace runner

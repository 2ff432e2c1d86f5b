#include "runner/backtrace.h"

#include <cstdlib>

namespace runner {

bool backtrace_requested() {
  const std::string variable(kBacktraceVariable);
  const char* const value = std::getenv(variable.c_str());
  return backtrace_supported() && value != nullptr && std::string_view(value) != "0";
}

}  // namespace runner

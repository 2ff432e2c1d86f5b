#include "runner/backtrace.h"

#include <iomanip>
#include <sstream>

#include "runner/backtrace_frames.h"
#include "runner/environment_setting.h"

namespace runner {

bool backtrace_asked() {
  const auto value = environment_setting(kBacktraceVariable);
  return value && *value != "0";
}

bool backtrace_requested() {
  return backtrace_supported() && backtrace_asked();
}

namespace detail {

std::string format_trace(const std::vector<TraceFrame>& frames) {
  std::ostringstream trace;
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const TraceFrame& frame = frames[index];
    trace << std::setw(4) << index << ": "
          << (frame.function.empty() ? std::string("<unknown>") : frame.function) << '\n';
    if (!frame.file.empty())
      trace << "             at " << frame.file << ':' << frame.line << '\n';
  }
  return trace.str();
}

}  // namespace detail

}  // namespace runner

#include "runner/backtrace.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iomanip>
#include <memory>
#include <sstream>

#include "runner/backtrace_frames.h"
#include "runner/environment_setting.h"

namespace runner {

bool backtrace_variable_on() {
  const auto value = environment_setting(kBacktraceVariable);
  // An empty value is off, as an empty NO_COLOR is: "VAR= cmd" is how a shell clears one.
  return value && !value->empty() && *value != "0";
}

bool backtraces_enabled() {
  return backtrace_supported() && backtrace_variable_on();
}

namespace detail {

// Every compiler the project builds with, g++ and clang++ alike, native or for mingw-w64,
// mangles as the Itanium C++ ABI says, and its C++ runtime reads the names back.
std::string demangled(const char* name) {
  struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
  };
  int status = 0;
  // __cxa_demangle returns memory from malloc, so it must go back through free, not delete.
  const std::unique_ptr<char, FreeDeleter> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status));
  // A plain C name such as "main" gives a non-zero status and no text, so it is returned
  // unchanged.
  return status == 0 ? std::string(text.get()) : std::string(name);
}

std::string format_trace(const std::vector<TraceFrame>& frames) {
  std::ostringstream trace;
  for (std::size_t index = 0; index < frames.size(); ++index) {
    const TraceFrame& frame = frames[index];
    // setw holds for one item only, so it is set again for each index.
    trace << std::setw(4) << index << ": "
          << (frame.function.empty() ? std::string("<unknown>") : frame.function) << '\n';
    if (!frame.file.empty())
      trace << "             at " << frame.file << ':' << frame.line << '\n';
  }
  return trace.str();
}

}  // namespace detail

}  // namespace runner

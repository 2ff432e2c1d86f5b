#pragma once

// What the platforms' traces share: names demangled, frames printed alike.

#include <string>
#include <vector>

namespace runner::detail {

struct TraceFrame {
  std::string function;  // empty when nothing names it
  std::string file;      // empty without debug information
  int line = 0;
};

// The readable form of a mangled name; the name itself when it is not one. It depends on the
// compiler, not the platform, so both platforms' traces share it.
std::string demangled(const char* name);

// One numbered frame a line, innermost first, with "at file:line" below where known.
std::string format_trace(const std::vector<TraceFrame>& frames);

}  // namespace runner::detail

#include "runner/backtrace.h"

namespace runner {

// Without PDB symbols for g++-built code, a trace would hold only addresses.
bool backtrace_supported() {
  return false;
}

std::string capture_backtrace() {
  return {};
}

}  // namespace runner

/*
 * Turns a failed step into an exception carrying its message and place, and picks the stream for a
 * case's own output.
 */
#include "runner/checks.h"

#include <utility>

#include "runner/backtrace.h"
#include "runner/capture.h"

namespace runner {

// The backtrace is taken during construction because the throw then unwinds the failing step's
// frames.
CaseFailure::CaseFailure(FailureMessage message, SourceLocation where)
    : message_(std::move(message)),
      where_(where),
      backtrace_(backtraces_enabled() ? capture_backtrace() : std::string()) {}

void fail(std::string message, SourceLocation where) {
  throw CaseFailure({.text = std::move(message)}, where);
}

void fail(FailureMessage message, SourceLocation where) {
  throw CaseFailure(std::move(message), where);
}

std::ostream& case_output() {
  if (std::ostream* const routed = CaseOutputScope::current())
    return *routed;
  // Built on a thread's first unrouted call; the returned reference dies with that thread.
  thread_local StandardOutputStream standard_output;
  return standard_output;
}

}  // namespace runner

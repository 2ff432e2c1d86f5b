/*
 * Builds and throws the exception that ends a failing case, capturing any requested backtrace in
 * the constructor, while the failing step's calls are still on the stack.
 */
#include <utility>

#include "runner/backtrace.h"
#include "runner/case_runner.h"

namespace runner {

CaseFailure::CaseFailure(std::string message, SourceLocation where)
    : message_(std::move(message)),
      where_(where),
      backtrace_(backtrace_requested() ? capture_backtrace() : std::string()) {}

void fail(std::string message, SourceLocation where) {
  throw CaseFailure(std::move(message), where);
}

std::string termination_failure(int status) {
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(status) + ") which indicates a failure";
}

}  // namespace runner

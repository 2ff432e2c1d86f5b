/*
 * Words the failure that wrap_case reports when a body returns non-zero, status included.
 */
#include "runner/case_table.h"

namespace runner {

std::string termination_failure(int status) {
  return "the test returned a termination value with a non-zero status code (" +
         std::to_string(status) + ") which indicates a failure";
}

}  // namespace runner

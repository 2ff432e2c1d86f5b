#pragma once

#include <stdexcept>

namespace runner {

// A failure of the runner itself (not of a case): the run stops, the error is printed as one
// "error: " line and the process ends with 101.
class RunnerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace runner

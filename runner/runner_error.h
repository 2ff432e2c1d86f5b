#pragma once

#include <stdexcept>

namespace runner {

// A failure of the runner itself (not of a case): the run stops, the error is printed as one
// "error: " line and the process ends with 101.
class RunnerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Standard output's reader has gone (a pipe into `head`, say): nobody is left to read the
// report, so the run ends quietly with 101, as soon as the running cases are over.
class OutputClosed : public std::runtime_error {
 public:
  OutputClosed() : std::runtime_error("standard output was closed by its reader") {}
};

}  // namespace runner

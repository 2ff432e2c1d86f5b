#pragma once

#include <stdexcept>
#include <string>

#include "support/error.h"

namespace kivo {

// How a run of kivo ends when it cannot schedule the alarm; each kind has its exit status.
enum class FailureKind {
  usage,          // the command line has the wrong shape: exit 2
  invalid_value,  // a value (id, when, body, message file) is unusable: exit 1
  not_stored,     // the input was fine but the alarm could not be stored: exit 1
};

// A failure the user sees as one line on standard error: what failed, on what, and why.
class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}

  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

// One line for an OS step that failed, as kivo words it: "<operation> "<path>": <reason>";
// an error with no operation is its bare reason, for callers whose own line already says what
// was being read. The reason is error.reason, or else the system's text for error.code (with
// its number on Windows).
std::string io_text(const support::Error& error);

}  // namespace kivo

#pragma once

#include <stdexcept>
#include <string>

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

// An operating-system call failed; the text says which step and the system's reason. Callers
// add what was being done and on what.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kivo

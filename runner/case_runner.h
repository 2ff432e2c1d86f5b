#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <ostream>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace runner {

enum class ExpectedFailure { no, yes, yes_with_message };
enum class CaseKind { unit, integration, doc, benchmark };

// What a case entry returns: success, or failure with a text.
struct CaseOutcome {
  bool passed = true;
  std::string failure;
};

// The registration record of one case, built into the program.
struct CaseEntry {
  std::string_view name;
  bool ignored = false;
  std::optional<std::string_view> ignore_reason;
  std::string_view source_file;
  std::size_t start_line = 0;
  std::size_t start_column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
  ExpectedFailure expected_failure = ExpectedFailure::no;
  std::string_view expected_message;  // with yes_with_message
  bool compile_fail = false;
  bool no_run = false;
  CaseKind kind = CaseKind::unit;
  CaseOutcome (*entry)() = nullptr;
};

// Runs the cases selected by the command line and prints the report on standard output.
// Returns only when every selected case passed (or after a listing or help); otherwise it
// ends the process itself with status 101.
void run_cases(std::span<const CaseEntry> cases, int argc, char** argv);

// How a case ends early: raised at the failing step, caught by the runner at the case's
// boundary.
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, std::source_location where);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const { return where_; }
  const std::string& backtrace() const { return backtrace_; }  // empty unless enabled

 private:
  std::string message_;
  std::source_location where_;
  std::string backtrace_;
};

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// The text the runner uses for a step whose result is an error.
inline constexpr std::string_view kUnexpectedError = "unexpected error result";

// Unwraps a result (anything with has_value(), value() and error(), and a describe(error)
// found by lookup), or fails the case with "unexpected error result: " + the diagnostic.
template <typename R>
auto expect_ok(R&& result, std::source_location where = std::source_location::current()) {
  if (!result.has_value()) {
    fail(std::string(kUnexpectedError) + ": " + describe(result.error()), where);
  }
  return std::forward<R>(result).value();
}

// The case's own output stream: captured per case, shown only when the case fails.
std::ostream& case_output();

// Wraps a body that returns nothing: returning normally is success.
template <void (*Body)()>
CaseOutcome wrap_case() {
  Body();
  return {};
}

}  // namespace runner

#pragma once

// A case runner for suite programs. A suite declares its cases with CASE_BODY, lists them in a
// constant table with CASE_ENTRY (ordered by name), and hands the table to run_cases from main:
//
//   CASE_BODY(stdin_body_accepted) {
//     runner::check(status == 0, "expected success; status=" + std::to_string(status));
//   }
//
//   int main(int argc, char** argv) {
//     static constexpr std::array kCases{
//         CASE_ENTRY(stdin_body_accepted).with_kind(runner::CaseKind::integration),
//     };
//     static_assert(runner::sorted_by_name(kCases));
//     runner::run_cases(kCases, argc, argv);
//     return 0;
//   }
//
// Environment: CASE_RUNNER_THREADS caps how many cases run at once when --test-threads is not
// given (a positive integer); CASE_RUNNER_BACKTRACE set to anything but "0" adds a stack trace
// of the failing step to the failure text. `--help` lists the options.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <version>

#if __has_include(<source_location>)
#include <source_location>
#endif

namespace runner {

// std::source_location where the standard library has it; clang++ 14 with libstdc++ 12 lacks
// it, so the same interface is built there from the compiler's builtins.
#ifdef __cpp_lib_source_location
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(
      const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation here;
    here.file_ = file;
    here.function_ = function;
    here.line_ = line;
    here.column_ = column;
    return here;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};
#endif

enum class ExpectedFailure { no, yes, yes_with_message };
enum class CaseKind { unit, integration, doc, benchmark };

// What a case entry returns: success, or failure with a text.
struct CaseOutcome {
  bool passed = true;
  std::string failure{};
};

// The registration record of one case, built into the program.
struct CaseEntry {
  std::string_view name{};
  bool ignored = false;
  std::optional<std::string_view> ignore_reason{};
  std::string_view source_file{};
  // The span of the case's name in its declaration; the end column is one past its last
  // character.
  std::size_t start_line = 0;
  std::size_t start_column = 0;
  std::size_t end_line = 0;
  std::size_t end_column = 0;
  // A case expected to fail passes only by failing; with yes_with_message its failure message
  // must also contain expected_message.
  ExpectedFailure expected_failure = ExpectedFailure::no;
  std::string_view expected_message{};
  // Such cases are checked by building them: the runner reports them passed without a call.
  bool compile_fail = false;
  bool no_run = false;
  CaseKind kind = CaseKind::unit;
  CaseOutcome (*entry)() = nullptr;

  constexpr CaseEntry with_kind(CaseKind case_kind) const {
    CaseEntry changed = *this;
    changed.kind = case_kind;
    return changed;
  }
  constexpr CaseEntry with_ignored(std::optional<std::string_view> reason = std::nullopt) const {
    CaseEntry changed = *this;
    changed.ignored = true;
    changed.ignore_reason = reason;
    return changed;
  }
  constexpr CaseEntry with_expected_failure(
      std::optional<std::string_view> message = std::nullopt) const {
    CaseEntry changed = *this;
    changed.expected_failure = message ? ExpectedFailure::yes_with_message : ExpectedFailure::yes;
    changed.expected_message = message.value_or(std::string_view());
    return changed;
  }
};

// Whether a table is in ascending byte order of names, as listing and starting order follow it.
constexpr bool sorted_by_name(std::span<const CaseEntry> cases) {
  for (std::size_t i = 1; i < cases.size(); ++i) {
    if (!(cases[i - 1].name < cases[i].name)) {
      return false;
    }
  }
  return true;
}

// Runs the cases selected by the command line and prints the report on standard output.
// Returns only when every selected case passed (or after a listing or help); otherwise it
// ends the process itself with status 101.
void run_cases(std::span<const CaseEntry> cases, int argc, char** argv);

// How a case ends early: raised at the failing step, caught by the runner at the case's
// boundary.
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, SourceLocation where);
  const char* what() const noexcept override { return message_.c_str(); }
  // The whole text; what() stops at the first NUL, which captured output may hold.
  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }
  const std::string& backtrace() const { return backtrace_; }  // empty unless enabled

 private:
  std::string message_;
  SourceLocation where_;
  std::string backtrace_;
};

[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());

// Fails the case with message unless condition holds.
inline void check(bool condition, std::string_view message,
                  SourceLocation where = SourceLocation::current()) {
  if (!condition) {
    fail(std::string(message), where);
  }
}

// The text the runner uses for a step whose result is an error.
inline constexpr std::string_view kUnexpectedError = "unexpected error result";

// Unwraps a result (anything with has_value(), value() and error(), and a describe(error)
// found by lookup), or fails the case with "unexpected error result: " + the diagnostic.
template <typename R>
auto expect_ok(R&& result, SourceLocation where = SourceLocation::current()) {
  if (!result.has_value()) {
    fail(std::string(kUnexpectedError) + ": " + describe(result.error()), where);
  }
  return std::forward<R>(result).value();
}

// The case's own output stream: captured per case, shown only when the case fails. Outside a
// case's own thread (or with --nocapture) it writes straight to standard output.
std::ostream& case_output();

// Wraps a body that returns nothing: returning normally is success.
template <void (*Body)()>
CaseOutcome wrap_case() {
  Body();
  return {};
}

// The failure text of a body that returned a non-zero termination value.
std::string termination_failure(int status);

// Wraps a body that returns a termination value: zero is success.
template <int (*Body)()>
CaseOutcome wrap_case() {
  const int status = Body();
  if (status == 0) {
    return {};
  }
  return {.passed = false, .failure = termination_failure(status)};
}

namespace detail {

// Where a CASE_BODY name is written, for the case's table row.
struct CaseDeclaration {
  std::string_view name{};
  std::string_view file{};
  std::size_t line = 0;
  std::size_t start_column = 0;
  std::size_t end_column = 0;
};

inline constexpr std::string_view kCaseBodyOpening = "CASE_BODY(";

// g++ reports a macro's position as where its invocation starts, clang++ as where it ends (its
// closing parenthesis); either way, written without spaces, the name's span follows.
constexpr CaseDeclaration declare_case(std::string_view name, SourceLocation where) {
#ifdef __clang__
  const std::size_t start_column = where.column() - name.size();
#else
  const std::size_t start_column = where.column() + kCaseBodyOpening.size();
#endif
  return {.name = name,
          .file = where.file_name(),
          .line = where.line(),
          .start_column = start_column,
          .end_column = start_column + name.size()};
}

constexpr CaseEntry entry_for(const CaseDeclaration& declaration, CaseOutcome (*entry)()) {
  return {.name = declaration.name,
          .source_file = declaration.file,
          .start_line = declaration.line,
          .start_column = declaration.start_column,
          .end_line = declaration.line,
          .end_column = declaration.end_column,
          .entry = entry};
}

}  // namespace detail
}  // namespace runner

// Declares a case body `name()`, returning nothing or an int termination value (0 is success),
// and records where its name is written. Write it at the start of the declaration as
// `CASE_BODY(name) {`, without spaces inside the parentheses and not inside another macro.
// Source paths are recorded relative to the project root (the runner target maps the prefix).
#define CASE_BODY(name)                                                           \
  auto name();                                                                    \
  inline constexpr ::runner::detail::CaseDeclaration name##_declaration =         \
      ::runner::detail::declare_case(#name, ::runner::SourceLocation::current()); \
  auto name()

// The table row of a case declared with CASE_BODY; refine it with CaseEntry's with_ members.
#define CASE_ENTRY(name) ::runner::detail::entry_for(name##_declaration, &::runner::wrap_case<name>)

#pragma once

// A suite's table of cases: each case's body, where its name is declared, and how it is meant
// to end. A suite declares its cases with CASE_BODY and lists them with CASE_ENTRY, ordered by
// name (see runner/case_runner.h).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runner/source_location.h"

namespace runner {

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
  CaseKind kind = CaseKind::unit;
  CaseOutcome (*run)() = nullptr;  // the case body, wrapped to report how it ended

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
  for (std::size_t i = 1; i < cases.size(); ++i)
    if (!(cases[i - 1].name < cases[i].name))
      return false;
  return true;
}

// Wraps a body that returns nothing: returning normally is success.
template <void (*Body)()>
CaseOutcome wrap_case() {
  Body();
  return {};
}

// A source file as reports show it: relative to the project root, with forward slashes on every
// platform. Compilers record the path the build gave them, absolute in a CMake build.
std::string shown_source_path(std::string_view file);

// The failure text of a body that returned a non-zero termination value.
std::string termination_failure(int status);

// Wraps a body that returns a termination value: zero is success.
template <int (*Body)()>
CaseOutcome wrap_case() {
  const int status = Body();
  if (status == 0)
    return {};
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
// closing parenthesis); either way, written without spaces, the name's span follows. MSVC gives
// the column its diagnostics show (/diagnostics:column: bytes from 1), which for a macro's
// expansion is where the invocation starts, as with g++; no MSVC build has measured that yet
// (runner/case_declaration_test.cpp does).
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

constexpr CaseEntry entry_for(const CaseDeclaration& declaration, CaseOutcome (*run)()) {
  return {.name = declaration.name,
          .source_file = declaration.file,
          .start_line = declaration.line,
          .start_column = declaration.start_column,
          .end_line = declaration.line,
          .end_column = declaration.end_column,
          .run = run};
}

}  // namespace detail
}  // namespace runner

// Declares a case body `name()`, returning nothing or an int termination value (0 is success),
// and records where its name is written. Write it at the start of the declaration as
// `CASE_BODY(name) {`, without spaces inside the parentheses and not inside another macro.
// Reports show source paths relative to the project root (see shown_source_path).
#define CASE_BODY(name)                                                           \
  auto name();                                                                    \
  inline constexpr ::runner::detail::CaseDeclaration name##_declaration =         \
      ::runner::detail::declare_case(#name, ::runner::SourceLocation::current()); \
  auto name()

// The table row of a case declared with CASE_BODY; refine it with CaseEntry's with_ members.
#define CASE_ENTRY(name) ::runner::detail::entry_for(name##_declaration, &::runner::wrap_case<name>)

#pragma once

// What a case body calls to judge its steps and to write its own output.

#include <concepts>
#include <cstddef>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/source_location.h"
#include "support/byte_buffer.h"
#include "support/directory.h"

namespace runner {

// How a case ends early: raised at the failing step, caught by the runner at the case's
// boundary.
class CaseFailure : public std::exception {
 public:
  CaseFailure(std::string message, SourceLocation where);
  const char* what() const noexcept override { return message_.c_str(); }
  // Moves the whole message out (what() stops at the first NUL, which captured output may
  // hold), for the runner that reports it; what() is empty afterwards.
  std::string take_message() noexcept { return std::move(message_); }
  const SourceLocation& where() const { return where_; }
  const std::string& backtrace() const { return backtrace_; }  // empty unless enabled

 private:
  std::string message_;
  SourceLocation where_;
  std::string backtrace_;
};

[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());

namespace detail {
inline void append_part(std::string& text, std::string_view part) {
  text += part;
}
// Freed as soon as it is copied, so that a message never holds a large output twice.
template <typename Part>
requires std::same_as<Part, std::string>
void append_part(std::string& text, Part&& part) {
  text += part;
  std::string().swap(part);
}
// Captured output gives back its pages as they are copied.
inline void append_part(std::string& text, support::ByteBuffer&& part) {
  std::move(part).move_into(text);
}
}  // namespace detail

// A failure message joined from its parts, its size reserved once. Parts given as std::string
// or support::ByteBuffer rvalues are released one by one as they are copied in.
template <typename... Parts>
std::string message(Parts&&... parts) {
  std::string text;
  text.reserve((std::string_view(parts).size() + ...));
  (detail::append_part(text, std::forward<Parts>(parts)), ...);
  return text;
}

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

// The time limit each case's tool gets, in seconds (--timeout or CASE_RUNNER_TIMEOUT); nullopt
// when there is none.
std::optional<double> case_time_limit();

// The most bytes each case's tool may write to each of its output streams (--output-limit or
// CASE_RUNNER_OUTPUT_LIMIT); nullopt when there is no limit.
std::optional<std::size_t> case_output_limit();

// Whether a failing case keeps its temporary home for inspection (--keep-home), and says where,
// instead of removing it. Passing cases remove theirs all the same.
bool keep_failed_homes();

// The command that reruns what the case has just run, by hand, shown as the last line of the
// case's failure: "reproduce: COMMAND", or "reproduce (SHELL): COMMAND" when shell names the
// shell it is written for, after note (what the command needs that will be gone, say) when it
// is not empty.
struct Reproduction {
  std::string command;
  std::string shell{};
  std::string note{};
};
// A later call replaces it; a passing case shows neither.
void case_reproduction(Reproduction reproduction);

// What a failing try leaves for whoever looks into it later (--artifacts): files written whole
// into its folder, and a directory's entries copied below it as tree_name.
struct Artifacts {
  std::vector<std::pair<std::string, std::string>> files{};  // name, bytes
  std::string tree_name{};
  std::vector<support::TreeEntry> tree{};
  std::string script{};  // the file among them that reruns the try; the reproduce line names it
};
// Whether the run keeps what failing tries leave (--artifacts); a case gathers it only then.
bool artifacts_wanted();
// A later call replaces it; a passing try writes nothing.
void case_artifacts(Artifacts artifacts);

// Tells the report, captured or not, what the user must know while the case is still running
// (output held open, processes stopped, a home kept): "test NAME: text" in the console report;
// each format decides where it goes.
void case_notice(std::string_view text);

}  // namespace runner

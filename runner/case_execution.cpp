#include "runner/case_execution.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "runner/backtrace.h"
#include "runner/capture.h"
#include "runner/checks.h"
#include "support/standard_streams.h"

namespace runner {
namespace {

std::optional<double> time_limit;
std::optional<std::size_t> output_limit;
thread_local const CaseEntry* current_case = nullptr;
std::atomic<bool> line_open{false};
std::atomic<bool> line_broken{false};

struct Failure {
  std::string message{};
  std::string position{};  // file:line:column; empty when unknown
  std::string backtrace{};
  bool from_failing_step = false;  // only then could a backtrace have been taken
};

std::string position_of(std::string_view file, std::size_t line, std::size_t column) {
  if (file.empty()) {
    return {};
  }
  // Written with the platform's own separator, as its tools print paths.
  const std::string native = std::filesystem::path(file).make_preferred().string();
  return native + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// A failure with no failing step to point at is placed at the case's declaration.
Failure failure_of_case(const CaseEntry& entry, std::string message) {
  return {.message = std::move(message),
          .position = position_of(entry.source_file, entry.start_line, entry.start_column)};
}

std::optional<Failure> attempt(const CaseEntry& entry) {
  if (entry.entry == nullptr) {
    return failure_of_case(entry, "the case has no entry function");
  }
  try {
    CaseOutcome outcome = entry.entry();
    if (outcome.passed) {
      return std::nullopt;
    }
    return failure_of_case(entry, std::move(outcome.failure));
  } catch (CaseFailure& failure) {
    const SourceLocation& where = failure.where();
    return Failure{.message = failure.take_message(),
                   .position = position_of(where.file_name(), where.line(), where.column()),
                   .backtrace = failure.backtrace(),
                   .from_failing_step = true};
  } catch (const std::exception& exception) {
    return failure_of_case(entry, "unexpected exception: " + std::string(exception.what()));
  } catch (...) {
    return failure_of_case(entry, "unexpected exception of a type not derived from std::exception");
  }
}

FailureText failure_text(std::string_view case_name, Failure failure) {
  FailureText text;
  text.head = "thread '" + std::string(case_name) + "' failed";
  if (!failure.position.empty())
    text.head += " at " + failure.position;
  text.head += ":\n";
  text.message = std::move(failure.message);
  text.tail = "\n";
  if (!failure.backtrace.empty()) {
    text.tail += "stack backtrace:\n" + failure.backtrace;
  } else if (failure.from_failing_step && backtrace_supported()) {
    text.tail +=
        "note: run with " + std::string(kBacktraceVariable) + "=1 to display a backtrace\n";
  } else if (failure.from_failing_step && backtrace_asked()) {
    // Said plainly, so that a set variable is not taken for one that was missed.
    text.tail += "note: " + std::string(kBacktraceVariable) +
                 " is set, but this build cannot capture a backtrace\n";
  }
  return text;
}

// Settles the verdict and the failure text that explains it (empty for a pass).
Verdict settle(const CaseEntry& entry, std::optional<Failure> failure, FailureText& text) {
  if (failure) {
    const bool has_expected_text =
        failure->message.find(entry.expected_message) != std::string::npos;
    text = failure_text(entry.name, std::move(*failure));
    if (entry.expected_failure == ExpectedFailure::no)
      return Verdict::failed;
    if (entry.expected_failure == ExpectedFailure::yes_with_message && !has_expected_text) {
      text.tail += "note: the failure message does not contain the expected text '" +
                   std::string(entry.expected_message) + "'\n";
      return Verdict::failed;
    }
    return Verdict::passed;
  }
  if (entry.expected_failure == ExpectedFailure::no)
    return Verdict::passed;
  text = failure_text(
      entry.name, failure_of_case(entry, "the case returned normally, but was expected to fail"));
  return Verdict::failed;
}

}  // namespace

void set_case_time_limit(std::optional<double> seconds) {
  time_limit = seconds;
}

std::optional<double> case_time_limit() {
  return time_limit;
}

void set_case_output_limit(std::optional<std::size_t> bytes) {
  output_limit = bytes;
}

std::optional<std::size_t> case_output_limit() {
  return output_limit;
}

void case_notice(std::string_view text) {
  const std::string name = current_case != nullptr ? std::string(current_case->name) : "?";
  const bool break_line = line_open.exchange(false);
  if (break_line)
    line_broken = true;
  const std::string line =
      (break_line ? "\n" : "") + ("test " + name + ": " + std::string(text) + "\n");
  // One call, so that the line is never split by another thread's output.
  support::write_standard_stream(support::StandardStream::output, line);
  std::fflush(stdout);
}

void set_case_line_open(bool open) {
  line_open = open;
}

bool case_line_broken() {
  return line_broken.exchange(false);
}

std::string FailureText::joined() const {
  std::string text;
  text.reserve(head.size() + message.size() + tail.size());
  for (const std::string_view part : parts())
    text += part;
  return text;
}

std::array<std::string_view, 4> CaseResult::printed() const {
  if (!captured)
    return {};
  return {output, failure.head, failure.message, failure.tail};
}

bool CaseResult::printed_anything() const {
  return std::ranges::any_of(printed(), [](std::string_view part) { return !part.empty(); });
}

std::string CaseResult::printed_text() const {
  std::string text;
  for (const std::string_view part : printed())
    text += part;
  return text;
}

CaseResult execute_case(const CaseEntry& entry, bool capture) {
  current_case = &entry;
  std::ostringstream captured;
  StandardOutputStream direct;
  std::ostream& out = capture ? static_cast<std::ostream&>(captured) : direct;
  FailureText failure;
  Verdict verdict = Verdict::passed;
  const auto started = std::chrono::steady_clock::now();
  {
    const CaseOutputScope scope(out);
    verdict = settle(entry, attempt(entry), failure);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  if (!capture) {
    for (const std::string_view part : failure.parts())
      direct.write(part.data(), static_cast<std::streamsize>(part.size()));
  }
  return {.entry = &entry,
          .verdict = verdict,
          .output = std::move(captured).str(),
          .failure = std::move(failure),
          .captured = capture,
          .elapsed = elapsed};
}

}  // namespace runner

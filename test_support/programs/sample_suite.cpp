// A suite with a case of every kind the runner must handle; runner/case_runner_test.cpp runs it
// and reads its report. That test finds the failure positions it expects by searching this file
// for the failing steps and case declarations, so keep each of those written once.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "runner/case_runner.h"
#include "runner/thread_name.h"
#include "support/environment.h"
#include "support/text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/file_descriptor.h"
#endif

namespace sample {

using namespace std::chrono_literals;

struct SensorError {
  std::string reason;
};

std::string describe(const SensorError& error) {
  return "read sensor: " + error.reason;
}

// A result that always holds an error.
struct SensorReading {
  bool has_value() const { return false; }
  int value() const { return 0; }
  SensorError error() const { return {"offline"}; }
};

std::atomic<int> overlapping_now{0};
std::atomic<int> most_overlapping{0};

// With SAMPLE_SUITE_OVERLAP=N, fails unless exactly N overlap cases were seen running at once.
void take_part_in_overlap() {
  const std::optional<std::string> expected_text =
      support::environment_text("SAMPLE_SUITE_OVERLAP");
  if (!expected_text)
    return;
  const int expected = std::atoi(expected_text->c_str());
  const int now = ++overlapping_now;
  int most = most_overlapping.load();
  while (now > most && !most_overlapping.compare_exchange_weak(most, now)) {
  }
  // Wait for the others that may run alongside, then stay long enough for an excess one to show.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (most_overlapping.load() < expected && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  --overlapping_now;
  runner::check(most_overlapping.load() == expected,
                "expected " + std::to_string(expected) +
                    " cases at once; most=" + std::to_string(most_overlapping.load()));
}

CASE_BODY(check_fails) {
  runner::case_output() << "checking the sum\n";
  runner::check(1 + 1 == 3, "expected 3; sum=2");
}

CASE_BODY(completes_late) {
  std::this_thread::sleep_for(500ms);
}

CASE_BODY(completes_soon) {}

CASE_BODY(expect_ok_fails) {
  runner::expect_ok(SensorReading{});
}

CASE_BODY(fails_as_expected) {
  runner::fail("sensor offline");
}

CASE_BODY(fails_with_other_message) {
  runner::fail("disk full");
}

CASE_BODY(ignored_plain) {}

CASE_BODY(ignored_with_reason) {}

CASE_BODY(measures_nothing) {}

CASE_BODY(names_its_thread_after_the_case) {
  const std::string name = runner::current_thread_name();
  runner::check(
      !name.empty() && std::string_view("names_its_thread_after_the_case").starts_with(name),
      "expected the case's name, cut to the platform's limit; thread=" + name);
}

CASE_BODY(non_std_exception) {
  throw 42;
}

CASE_BODY(overlap_a) {
  take_part_in_overlap();
}

CASE_BODY(overlap_b) {
  take_part_in_overlap();
}

CASE_BODY(overlap_c) {
  take_part_in_overlap();
}

CASE_BODY(overlap_d) {
  take_part_in_overlap();
}

CASE_BODY(passes) {}

CASE_BODY(passes_unexpectedly) {}

CASE_BODY(prints_and_passes) {
  runner::case_output() << "this text stays hidden\n";
}

CASE_BODY(returns_non_zero_status) {
  return 3;
}

CASE_BODY(std_exception) {
  throw std::runtime_error("disk on fire");
}

constexpr std::array kCases{
    CASE_ENTRY(check_fails),
    CASE_ENTRY(completes_late),
    CASE_ENTRY(completes_soon),
    CASE_ENTRY(expect_ok_fails),
    CASE_ENTRY(fails_as_expected).with_expected_failure("sensor"),
    CASE_ENTRY(fails_with_other_message).with_expected_failure("sensor"),
    CASE_ENTRY(ignored_plain).with_ignored(),
    CASE_ENTRY(ignored_with_reason).with_ignored("needs a network"),
    CASE_ENTRY(measures_nothing).with_kind(runner::CaseKind::benchmark),
    CASE_ENTRY(names_its_thread_after_the_case),
    CASE_ENTRY(non_std_exception),
    CASE_ENTRY(overlap_a),
    CASE_ENTRY(overlap_b),
    CASE_ENTRY(overlap_c),
    CASE_ENTRY(overlap_d),
    CASE_ENTRY(passes).with_kind(runner::CaseKind::integration),
    CASE_ENTRY(passes_unexpectedly).with_expected_failure(),
    CASE_ENTRY(prints_and_passes),
    CASE_ENTRY(returns_non_zero_status),
    CASE_ENTRY(std_exception),
};
static_assert(runner::sorted_by_name(kCases));

}  // namespace sample

namespace {

constexpr std::string_view kBreakVariable = "SAMPLE_SUITE_BREAK_STDOUT";

[[noreturn]] void exit_with_error(std::string_view reason) {
  (void)std::fprintf(stderr, "sample suite: %s\n", support::printable(reason).c_str());
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): before any case runs
}

#ifndef _WIN32
std::string os_reason() {
  return std::generic_category().message(errno);
}

// Replaces standard output with one the report cannot be written to, for the tests of how the
// runner reports that: a pipe nobody reads, /dev/full, or no descriptor 1 at all.
void break_standard_output(std::string_view how) {
  if (how == "closed") {
    ::close(STDOUT_FILENO);
    return;
  }
  support::FileDescriptor replacement;
  if (how == "closed_pipe") {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
      exit_with_error("cannot make a pipe for standard output: " + os_reason());
    const support::FileDescriptor read_end(ends[0]);  // closed at once: nobody reads
    replacement = support::FileDescriptor(ends[1]);
  } else if (how == "full_device") {
    replacement = support::FileDescriptor(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (!replacement)
      exit_with_error("cannot open /dev/full for standard output: " + os_reason());
  } else {
    exit_with_error(std::string(kBreakVariable) +
                    " needs 'closed_pipe', 'full_device' or 'closed', got '" + std::string(how) +
                    "'");
  }
  if (::dup2(replacement.get(), STDOUT_FILENO) == -1)
    exit_with_error("cannot replace standard output: " + os_reason());
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<std::string> how = support::environment_text(kBreakVariable)) {
#ifdef _WIN32
    exit_with_error(std::string(kBreakVariable) + " is not available on Windows, got '" + *how +
                    "'");
#else
    break_standard_output(*how);
#endif
  }
  runner::run_cases(sample::kCases, argc, argv);
  return 0;
}

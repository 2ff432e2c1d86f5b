// Runs the sample suite as a child process and checks its whole report and exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "runner/backtrace.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/process.h"
#include "support/text.h"
#include "test_support/built_program.h"
#include "test_support/environment.h"
#include "test_support/files.h"
#include "test_support/report_parsers.h"
#include "test_support/scratch_dir.h"
#include "test_support/suite_command.h"

namespace runner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

#ifdef _WIN32
// As a constant instead of a macro test, both branches of each use below are compiled on every
// platform, so a mistake in the Windows text or in the other one shows up in either build.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The result is also an expected value: the version test takes its stem, and the usage test
// compares the whole path or, on Windows, the file name.
fs::path sample_suite() {
  return test_support::built_program("runner_sample_suite");
}

// The developer's own settings must not change the reports: each test runs without them.
class SampleSuite : public ::testing::Test {};

// What one child process left behind: its two output streams as raw bytes, with nothing masked
// yet, and its exit status. Tests that compare times go through masked_time first.
struct SuiteRun {
  std::string out{};
  std::string err{};
  std::uint32_t status = 0;
};

// All 32 bits set, 4294967295, so it equals neither 0 nor 101, the two statuses the tests expect.
// A suite that could not be started therefore also fails the status check of the test that asked
// for it.
constexpr std::uint32_t kNotRun = ~std::uint32_t{0};

// Builds the command, adds the arguments in the order given and then the variables, and hands back
// what support::run collected. Failing to start is recorded as a test failure without stopping the
// test, since the fatal gtest assertions need a function that returns void; the caller goes on
// with empty output and kNotRun.
SuiteRun run_suite(const std::vector<std::string>& arguments, const Environment& environment = {}) {
  support::ToolCommand command =
      test_support::clean_suite_command(sample_suite(), {"SAMPLE_SUITE_"});
  for (const std::string& argument : arguments) {
    command.arg(argument);
  }
  // A test's own variables are set after the helper has built its command, so a setting such as
  // CASE_RUNNER_THREADS=3 reaches the child only when the test names it.
  for (const auto& [name, value] : environment) {
    command.env(name, value);
  }
  support::Result<support::ToolOutput> output = support::run(command);
  if (!output) {
    ADD_FAILURE() << "cannot run the sample suite: " << support::describe(output.error());
    return {.status = kNotRun};
  }
  return {output.value().stdout_bytes.str(), output.value().stderr_bytes.str(),
          output.value().status};
}

// Replaces what differs from run to run by fixed words, so that whole reports can be compared as
// text. "finished in 0.01s" becomes "finished in <time>", " <0.012s>" becomes " <time>", and a
// JSON exec_time keeps its key. Text that was already replaced is not matched by the later
// patterns, because they need digits after the bracket or the colon.
std::string masked_time(const std::string& report) {
  // The patterns fix the number of decimals as well: two for the whole run, three for a single
  // case. A time printed with another precision stays unmasked and makes the comparison fail.
  // Being static, each expression is compiled once, on the first call.
  static const std::regex elapsed("finished in [0-9]+\\.[0-9][0-9]s");
  static const std::regex case_time(" <[0-9]+\\.[0-9]{3}s>");
  static const std::regex json_time("\"exec_time\": [0-9]+\\.[0-9]+");
  // The captured attribute name is used twice in the replacement, so timestamp="..." becomes
  // timestamp="<timestamp>" and time="..." becomes time="<time>". The equals sign after the group
  // keeps the alternative "time" from matching the first half of "timestamp". The contents are not
  // checked here; the JUnit test looks at the start of the timestamp separately.
  static const std::regex xml_time(" (time|timestamp|hostname)=\"[^\"]*\"");
  std::string masked = std::regex_replace(report, elapsed, "finished in <time>");
  masked = std::regex_replace(masked, case_time, " <time>");
  masked = std::regex_replace(masked, json_time, "\"exec_time\": <time>");
  return std::regex_replace(masked, xml_time, " $1=\"<$1>\"");
}

// g++ places a call at its opening parenthesis, clang++ at the start of the callee's name.
#ifdef __clang__
constexpr bool kCallAtOpeningParenthesis = false;
#else
constexpr bool kCallAtOpeningParenthesis = true;
#endif

// The sample suite's source as the build records it, relative to the project root.
constexpr std::string_view kSampleSource = "test_support/programs/sample_suite.cpp";

// A place in the sample suite's source, in the form the reports print it. The helpers below move
// the column on from where the searched text starts to where the report points.
struct SourcePosition {
  std::size_t line = 0;
  std::size_t column = 0;  // both count from 1
};

// Where text is written in the sample suite's source, so that editing the suite moves the
// expected positions with it. Throws, failing the test, unless text is there exactly once.
SourcePosition position_in_sample_suite(std::string_view text) {
  // Read on the first call and kept for the rest of the test program, as many expectations look up
  // a position.
  static const std::string source =
      test_support::read_file(fs::path(PROJECT_SOURCE_ROOT) / kSampleSource);
  // The second search starts one character after the first match, so even an overlapping repeat
  // counts as a second occurrence. Without this check an ambiguous text would silently give the
  // position of the first match, and a wrong expected line would look like a fault in the report.
  const std::size_t at = source.find(text);
  if (at == std::string::npos || source.find(text, at + 1) != std::string::npos) {
    throw std::runtime_error("expected '" + support::printable(text) + "' exactly once in " +
                             std::string(kSampleSource));
  }
  // When no line feed comes before the text, rfind returns npos, the largest size_t, and adding 1
  // wraps it round to 0.
  const std::size_t line_start = source.rfind('\n', at) + 1;  // 0 when on the first line
  return {.line = 1 + static_cast<std::size_t>(std::count(
                          source.begin(), source.begin() + static_cast<std::ptrdiff_t>(line_start),
                          '\n')),
          .column = 1 + at - line_start};
}

// Failure headers write the source path with forward slashes on every platform, as JSON and
// JUnit do.
std::string position_text(SourcePosition position) {
  // Gives path:line:column, the form that follows "failed at" in a failure header.
  return std::string(kSampleSource) + ":" + std::to_string(position.line) + ":" +
         std::to_string(position.column);
}

// A failing step: call is the call as written, starting with the callee's name.
std::string step_at(std::string_view call, std::string_view callee) {
  // The call only has to be long enough to be unique in the source, so it may stop before its
  // closing parenthesis. It must begin with the callee, because the shift is the callee's length:
  // "runner::check" has 13 characters, so a call written at column 3 is expected at column 16
  // where the parenthesis is recorded, and at column 3 otherwise.
  SourcePosition position = position_in_sample_suite(call);
  position.column += kCallAtOpeningParenthesis ? callee.size() : 0;
  return position_text(position);
}

// A failure placed at the case's declaration: the position of its name.
std::string declared_at(std::string_view name) {
  // The searched text includes the macro's opening, and the column then moves past its 10
  // characters to the name: a declaration at column 1 gives column 11.
  constexpr std::string_view kOpening = "CASE_BODY(";
  // The closing parenthesis is part of the search so that a name does not match a longer one:
  // "CASE_BODY(passes)" is not found inside "CASE_BODY(passes_unexpectedly)", which would
  // otherwise make the text occur twice and throw.
  SourcePosition position =
      position_in_sample_suite(std::string(kOpening) + std::string(name) + ")");
  position.column += kOpening.size();
  return position_text(position);
}

// The sample suite is built as this test is: a build that cannot capture a backtrace offers none.
const std::string kNote = runner::backtrace_supported()
                              ? "note: run with CASE_RUNNER_BACKTRACE=1 to display a backtrace\n"
                              : "";

// Everything the failing case leaves in its captured output: the line it prints itself, then the
// failure header, the message and, where a backtrace can be captured, the hint. The console and
// JSON reports show these together; JUnit separates them, for which check_fails_failure has the
// failure alone.
std::string check_fails_text() {
  return "checking the sum\nthread 'check_fails' failed at " +
         step_at("runner::check(1 + 1 == 3", "runner::check") + ":\nexpected 3; sum=2\n" + kNote;
}

// The counts end with the bare number of filtered cases, as in "2 passed; 0 failed; 0 ignored; 0
// measured; 18", and the words after that number are added here. The time is written in its masked
// form, so the result fits only a report that went through masked_time. The outcome may carry
// colour codes.
std::string result_line(std::string_view outcome, std::string_view counts) {
  return "\ntest result: " + std::string(outcome) + ". " + std::string(counts) +
         " filtered out; finished in <time>\n\n";
}

// One row of the table below. The status comes last and defaults to 0, so rows for runs that pass
// leave it out and only failing ones name 101.
struct ReportCase {
  std::string title;
  std::vector<std::string> arguments;
  std::string report;
  std::uint32_t status = 0;
};

// Compares whole reports, so a changed blank line fails too. The counts in each summary line add
// up to the suite's 20 cases, for instance 6 + 7 + 2 + 0 + 5 in the row with every outcome. Adding
// a case to the sample suite therefore changes the summary of every row that prints one, mostly in
// the number filtered out.
TEST_F(SampleSuite, ReportsEachSelectionExactly) {
  // Worked out before the table because several rows embed it. If the step is no longer in the
  // source exactly once, the lookup throws here and the test fails before any row has run.
  const std::string kCheckFailsText = check_fails_text();
  // One thread keeps the lines in table order. The overlap row uses two, and completes_soon comes
  // first there although completes_late sorts before it. Fail-fast selects 3 cases and starts 1,
  // so the 17 filtered by name and the 2 unstarted give 19. Partition count:1/2 of completes_soon,
  // passes and prints_and_passes keeps the first and third, and the middle one raises 17 to 18.
  const ReportCase cases[] = {
      {"passing cases only, their output hidden",
       {"--test-threads", "1", "passes", "--skip", "unexpectedly"},
       "\nrunning 2 tests\n"
       "test passes ... ok\n"
       "test prints_and_passes ... ok\n" +
           result_line("ok", "2 passed; 0 failed; 0 ignored; 0 measured; 18")},
      {"one failure among passes, several exact filters",
       {"--test-threads", "1", "check_fails", "completes_soon", "passes", "--exact"},
       "\nrunning 3 tests\n"
       "test check_fails ... FAILED\n"
       "test completes_soon ... ok\n"
       "test passes ... ok\n"
       "\nfailures:\n\n---- check_fails stdout ----\n" +
           kCheckFailsText + "\n\nfailures:\n    check_fails\n" +
           result_line("FAILED", "2 passed; 1 failed; 0 ignored; 0 measured; 17"),
       101},
      {"every kind of outcome, in table order",
       {"--test-threads=1", "--skip", "overlap", "--skip", "completes_late"},
       "\nrunning 15 tests\n"
       "test check_fails ... FAILED\n"
       "test completes_soon ... ok\n"
       "test expect_ok_fails ... FAILED\n"
       "test fails_as_expected ... ok\n"
       "test fails_with_other_message ... FAILED\n"
       "test ignored_plain ... ignored\n"
       "test ignored_with_reason ... ignored, needs a network\n"
       "test measures_nothing ... ok\n"
       "test names_its_thread_after_the_case ... ok\n"
       "test non_std_exception ... FAILED\n"
       "test passes ... ok\n"
       "test passes_unexpectedly ... FAILED\n"
       "test prints_and_passes ... ok\n"
       "test returns_non_zero_status ... FAILED\n"
       "test std_exception ... FAILED\n"
       "\nfailures:\n\n"
       "---- check_fails stdout ----\n" +
           kCheckFailsText +
           "\n"
           "---- expect_ok_fails stdout ----\n"
           "thread 'expect_ok_fails' failed at " +
           step_at("runner::expect_ok(SensorReading{})", "runner::expect_ok") +
           ":\nunexpected error result: read sensor: offline\n" + kNote +
           "\n"
           "---- fails_with_other_message stdout ----\n"
           "thread 'fails_with_other_message' failed at " +
           step_at("runner::fail(\"disk full\")", "runner::fail") + ":\ndisk full\n" + kNote +
           "note: the failure message does not contain the expected text 'sensor'\n"
           "\n"
           "---- non_std_exception stdout ----\n"
           "thread 'non_std_exception' failed at " +
           declared_at("non_std_exception") +
           ":\nunexpected exception of a type not derived from std::exception\n"
           "\n"
           "---- passes_unexpectedly stdout ----\n"
           "thread 'passes_unexpectedly' failed at " +
           declared_at("passes_unexpectedly") +
           ":\nthe case returned normally, but was expected to fail\n"
           "\n"
           "---- returns_non_zero_status stdout ----\n"
           "thread 'returns_non_zero_status' failed at " +
           declared_at("returns_non_zero_status") +
           ":\nthe test returned a termination value with a non-zero status code (3) which "
           "indicates a failure\n"
           "\n"
           "---- std_exception stdout ----\n"
           "thread 'std_exception' failed at " +
           declared_at("std_exception") +
           ":\nunexpected exception: disk on fire\n"
           "\n"
           "\nfailures:\n"
           "    check_fails\n"
           "    expect_ok_fails\n"
           "    fails_with_other_message\n"
           "    non_std_exception\n"
           "    passes_unexpectedly\n"
           "    returns_non_zero_status\n"
           "    std_exception\n" +
           result_line("FAILED", "6 passed; 7 failed; 2 ignored; 0 measured; 5"),
       101},
      {"part of a name matches nothing exactly",
       {"--exact", "pass"},
       "\nrunning 0 tests\n" + result_line("ok", "0 passed; 0 failed; 0 ignored; 0 measured; 20")},
      {"an exact skip leaves longer names",
       {"--test-threads", "1", "--exact", "--skip", "passes", "passes", "prints_and_passes"},
       "\nrunning 1 test\n"
       "test prints_and_passes ... ok\n" +
           result_line("ok", "1 passed; 0 failed; 0 ignored; 0 measured; 19")},
      {"only the ignored cases",
       {"--test-threads", "1", "--ignored"},
       "\nrunning 2 tests\n"
       "test ignored_plain ... ok\n"
       "test ignored_with_reason ... ok\n" +
           result_line("ok", "2 passed; 0 failed; 0 ignored; 0 measured; 18")},
      {"ignored cases included",
       {"--test-threads", "1", "--include-ignored", "ignored_", "passes_"},
       "\nrunning 3 tests\n"
       "test ignored_plain ... ok\n"
       "test ignored_with_reason ... ok\n"
       "test passes_unexpectedly ... FAILED\n"
       "\nfailures:\n\n---- passes_unexpectedly stdout ----\n"
       "thread 'passes_unexpectedly' failed at " +
           declared_at("passes_unexpectedly") +
           ":\nthe case returned normally, but was expected to fail\n"
           "\n\nfailures:\n    passes_unexpectedly\n" +
           result_line("FAILED", "2 passed; 1 failed; 0 ignored; 0 measured; 17"),
       101},
      {"output of passes shown on request",
       {"--test-threads", "1", "--show-output", "--exact", "check_fails", "prints_and_passes"},
       "\nrunning 2 tests\n"
       "test check_fails ... FAILED\n"
       "test prints_and_passes ... ok\n"
       "\nsuccesses:\n\n---- prints_and_passes stdout ----\nthis text stays hidden\n"
       "\n\nsuccesses:\n    prints_and_passes\n"
       "\nfailures:\n\n---- check_fails stdout ----\n" +
           kCheckFailsText + "\n\nfailures:\n    check_fails\n" +
           result_line("FAILED", "1 passed; 1 failed; 0 ignored; 0 measured; 18"),
       101},
      {"output not captured",
       {"--test-threads", "1", "--nocapture", "--exact", "check_fails"},
       "\nrunning 1 test\n"
       "test check_fails ... " +
           kCheckFailsText +
           "FAILED\n"
           "\nfailures:\n\nfailures:\n    check_fails\n" +
           result_line("FAILED", "0 passed; 1 failed; 0 ignored; 0 measured; 19"),
       101},
      {"terse, in colour",
       {"-q", "--color", "always", "--test-threads", "1", "--exact", "ignored_plain", "passes",
        "std_exception"},
       "\nrunning 3 tests\n"
       "\x1b[33mi\x1b[0m\x1b[32m.\x1b[0m\x1b[31mF\x1b[0m\n"
       "failures:\n\n---- std_exception stdout ----\n"
       "thread 'std_exception' failed at " +
           declared_at("std_exception") +
           ":\nunexpected exception: disk on fire\n"
           "\n\nfailures:\n    std_exception\n" +
           result_line("\x1b[31mFAILED\x1b[0m", "1 passed; 1 failed; 1 ignored; 0 measured; 17"),
       101},
      {"pretty, in colour",
       {"--color=always", "--test-threads", "1", "--exact", "ignored_with_reason", "passes"},
       "\nrunning 2 tests\n"
       "test ignored_with_reason ... \x1b[33mignored\x1b[0m, needs a network\n"
       "test passes ... \x1b[32mok\x1b[0m\n" +
           result_line("\x1b[32mok\x1b[0m", "1 passed; 0 failed; 1 ignored; 0 measured; 18")},
      {"results in completion order when cases overlap",
       {"--test-threads", "2", "completes"},
       "\nrunning 2 tests\n"
       "test completes_soon ... ok\n"
       "test completes_late ... ok\n" +
           result_line("ok", "2 passed; 0 failed; 0 ignored; 0 measured; 18")},
      {"listing",
       {"--list", "pass"},
       "passes: test\npasses_unexpectedly: test\nprints_and_passes: test\n\n3 tests, 0 "
       "benchmarks\n"},
      {"listing a benchmark, tersely",
       {"--list", "--format", "terse", "measures", "ignored_plain"},
       "ignored_plain: test\nmeasures_nothing: benchmark\n"},
      {"listing nothing", {"--list", "--exact", "pass"}, "0 tests, 0 benchmarks\n"},
      {"times reported, ignored cases without",
       {"--test-threads", "1", "--report-time", "--exact", "ignored_plain", "passes"},
       "\nrunning 2 tests\n"
       "test ignored_plain ... ignored\n"
       "test passes ... ok <time>\n" +
           result_line("ok", "1 passed; 0 failed; 1 ignored; 0 measured; 18")},
      {"fail-fast leaves the cases after the failure unstarted, counted as filtered out",
       {"--test-threads", "1", "--fail-fast", "--exact", "passes", "check_fails", "completes_soon"},
       "\nrunning 3 tests\n"
       "test check_fails ... FAILED\n"
       "\nfailures:\n\n---- check_fails stdout ----\n" +
           kCheckFailsText + "\n\nfailures:\n    check_fails\n" +
           result_line("FAILED", "0 passed; 1 failed; 0 ignored; 0 measured; 19"),
       101},
      {"a partition after the filters",
       {"--list", "--partition", "count:2/2", "pass"},
       "passes_unexpectedly: test\n\n1 test, 0 benchmarks\n"},
      {"cases outside the partition are filtered out",
       {"--test-threads", "1", "--partition", "count:1/2", "--exact", "passes", "completes_soon",
        "prints_and_passes"},
       "\nrunning 2 tests\n"
       "test completes_soon ... ok\n"
       "test prints_and_passes ... ok\n" +
           result_line("ok", "2 passed; 0 failed; 0 ignored; 0 measured; 18")},
      {"a seeded order, the same on every platform",
       {"--test-threads", "1", "--shuffle-seed", "7", "--exact", "passes", "completes_soon",
        "prints_and_passes"},
       "\nrunning 3 tests\n"
       "shuffle seed: 7\n"
       "test passes ... ok\n"
       "test prints_and_passes ... ok\n"
       "test completes_soon ... ok\n" +
           result_line("ok", "3 passed; 0 failed; 0 ignored; 0 measured; 17")},
      {"no-capture, the current spelling",
       {"--test-threads", "1", "--no-capture", "--exact", "prints_and_passes"},
       "\nrunning 1 test\n"
       "test prints_and_passes ... this text stays hidden\nok\n" +
           result_line("ok", "1 passed; 0 failed; 0 ignored; 0 measured; 19")},
  };
  // Each row starts a new child process, so no state passes between rows. The checks are
  // non-fatal: a row that fails is named by its title and the remaining rows still run.
  for (const ReportCase& expected : cases) {
    SCOPED_TRACE(expected.title);
    const SuiteRun run = run_suite(expected.arguments);
    EXPECT_EQ(masked_time(run.out), expected.report);
    // Failed cases belong to the report on standard output. Standard error is kept for notices and
    // errors of the runner itself, so it stays empty even for the rows that end with status 101.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, expected.status);
  }
}

// A refusal reaches exit_with_error in one of two ways: straight from the result of parse_options,
// or as the RunnerError that run throws when resolve_run_plan returns a UsageError. Both lie
// before run_started, and both pass the reason through support::printable, which is why a line
// feed in an argument appears as \n and the error stays on one line.
TEST_F(SampleSuite, RefusesBadCommandLinesBeforeRunningAnything) {
  const struct {
    std::vector<std::string> arguments;
    Environment environment;
    // The complete text expected on standard error, line feed included. It also labels the row in
    // a failure, as these rows have no title.
    std::string error;
  } cases[] = {
      {{"--frobnicate"}, {}, "error: unknown option '--frobnicate' (see --help)\n"},
      {{"passes", "--skip"}, {}, "error: option '--skip' needs a value\n"},
      {{"--color", "never", "--color", "always"},
       {},
       "error: option '--color' given more than once\n"},
      {{"--test-threads", "0"},
       {},
       "error: option '--test-threads' needs a positive integer, got '0'\n"},
      {{"--test-threads", "x"},
       {},
       "error: option '--test-threads' needs a positive integer, got 'x'\n"},
      {{"--format=xml"},
       {},
       "error: option '--format' needs 'pretty', 'terse', 'json' or 'junit', got 'xml'\n"},
      {{"--color", "blue"},
       {},
       "error: option '--color' needs 'auto', 'always' or 'never', got 'blue'\n"},
      {{},
       {{"CASE_RUNNER_THREADS", "none"}},
       "error: environment variable CASE_RUNNER_THREADS needs a positive integer, got 'none'\n"},
      {{"--a\nb"}, {}, "error: unknown option '--a\\nb' (see --help)\n"},
      // Windows carries arguments as UTF-16, where the invalid byte became U+FFFD on the way.
      {{"--test-threads", "\x1b[2J\xff"},
       {},
       kWindows ? "error: option '--test-threads' needs a positive integer, got "
                  "'\\x1b[2J\xEF\xBF\xBD'\n"
                : "error: option '--test-threads' needs a positive integer, got "
                  "'\\x1b[2J\\xff'\n"},
      {{},
       {{"CASE_RUNNER_THREADS", "1\r"}},
       "error: environment variable CASE_RUNNER_THREADS needs a positive integer, got '1\\r'\n"},
      // Set but not valid text: reported all the same, never taken as unset.
      {{},
       {{"CASE_RUNNER_THREADS", "\xff"}},
       kWindows ? "error: environment variable CASE_RUNNER_THREADS needs a positive integer, got "
                  "'\xEF\xBF\xBD'\n"
                : "error: environment variable CASE_RUNNER_THREADS needs a positive integer, got "
                  "'\\xff'\n"},
  };
  for (const auto& [arguments, environment, error] : cases) {
    SCOPED_TRACE(error);
    const SuiteRun run = run_suite(arguments, environment);
    // A started run would have printed its "running" line here, so empty output shows that the
    // refusal came first.
    EXPECT_EQ(run.out, "");
    // Line feeds alone on standard error too, as on standard output, on every platform.
    EXPECT_EQ(run.err, error);
    // The same status as for failed cases: a caller that looks only at the status cannot tell a
    // bad option from a failing test, and has to read standard error.
    EXPECT_EQ(run.status, 101u);
  }
}

#ifndef _WIN32
// CTest discovery lists the cases with the environment the tests will get; a run setting there
// is for the runs to judge, not for the listing.
TEST_F(SampleSuite, ListsTheCasesWhateverTheRunSettingsHold) {
  // Neither value is a number, and a real run refuses such a CASE_RUNNER_THREADS, as the test
  // above shows with "none". The listing succeeds because run returns from its list branch before
  // it calls resolve_run_plan. Moving that call up would break this test.
  const SuiteRun run =
      run_suite({"--list", "--exact", "passes"},
                {{"CASE_RUNNER_THREADS", "many"}, {"CASE_RUNNER_TIMEOUT", "soon"}});
  EXPECT_EQ(run.out, "passes: test\n\n1 test, 0 benchmarks\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0u);
}

// Covers the two ways a write can fail. When the reader has gone, run_cases catches OutputClosed
// and ends with 101 in silence; on a full device the reason is printed as an error. The word in
// the message, "listing" or "usage", is the label that run gave to its StandardStreamSink.
TEST_F(SampleSuite, ReportsAnOutputItCannotWriteInsteadOfDying) {
  // The suite breaks its own standard output at start, as the variable names.
  const struct {
    std::vector<std::string> arguments;
    // The value for SAMPLE_SUITE_BREAK_STDOUT, which names the kind of broken output and not a
    // text the suite should print.
    std::string output;
    std::string error;
    std::uint32_t status;
  } cases[] = {
      // A reader that has gone wants no more, not even an error line.
      {{"--exact", "passes"}, "closed_pipe", "", 101},
      {{"--list"}, "closed_pipe", "", 101},
      {{"--list"},
       "full_device",
       "error: cannot write the listing to standard output: No space left on device\n",
       101},
      {{"--help"},
       "full_device",
       "error: cannot write the usage to standard output: No space left on device\n",
       101},
      // A missing standard output is replaced by the null device.
      {{"--exact", "passes"}, "closed", "", 0u},
  };
  for (const auto& [arguments, output, error, status] : cases) {
    SCOPED_TRACE(output + ": " + error);
    const SuiteRun run = run_suite(arguments, {{"SAMPLE_SUITE_BREAK_STDOUT", output}});
    // Holds for each row, including the one that passes: with its output closed the suite still
    // runs the case and returns 0, but the report does not arrive here.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, error);
    EXPECT_EQ(run.status, status);
  }
}
#endif

// The three rows show where the limit comes from: the option alone, the variable alone, and both
// together. In the last row the variable allows 3 but --test-threads=1 wins, so the cases expect
// an overlap of 1.
TEST_F(SampleSuite, NeverRunsMoreCasesAtOnceThanAllowed) {
  // Each overlap case fails unless exactly the expected number ran at once.
  const struct {
    std::vector<std::string> arguments;
    // SAMPLE_SUITE_OVERLAP has to be the first pair of each row, because the trace below labels
    // the row with the value of the first variable.
    Environment environment;
  } cases[] = {
      {{"--test-threads", "2", "overlap"}, {{"SAMPLE_SUITE_OVERLAP", "2"}}},
      {{"overlap"}, {{"SAMPLE_SUITE_OVERLAP", "3"}, {"CASE_RUNNER_THREADS", "3"}}},
      {{"overlap", "--test-threads=1"},
       {{"SAMPLE_SUITE_OVERLAP", "1"}, {"CASE_RUNNER_THREADS", "3"}}},
  };
  for (const auto& [arguments, environment] : cases) {
    SCOPED_TRACE("overlap " + environment.front().second);
    const SuiteRun run = run_suite(arguments, environment);
    // Requiring four passes also guards against a filter that matches nothing: with no case
    // selected the run would still report "ok" and status 0.
    EXPECT_THAT(run.out, HasSubstr("test result: ok. 4 passed; 0 failed;"));
    EXPECT_EQ(run.status, 0u);
  }
}

// Follows one failing case with the variable set. The parts of the trace that depend on the
// platform or the build are checked only where they apply; the missing hint and the status are
// checked for all builds.
TEST_F(SampleSuite, PrintsAStackTraceOfTheFailingStepOnRequest) {
  const SuiteRun run = run_suite({"--exact", "check_fails"}, {{"CASE_RUNNER_BACKTRACE", "1"}});
  if (!runner::backtrace_supported()) {
    // A Windows build without libbacktrace captures none, and the report says so.
    EXPECT_THAT(run.out,
                HasSubstr("expected 3; sum=2\nnote: CASE_RUNNER_BACKTRACE is set, but this build "
                          "cannot capture a backtrace\n\n\nfailures:"));
    EXPECT_THAT(run.out, Not(HasSubstr("stack backtrace")));
  } else {
    // Searching for the message and the heading as one text shows that the trace follows the
    // failure message directly, with nothing in between.
    EXPECT_THAT(run.out, HasSubstr("expected 3; sum=2\nstack backtrace:\n"));
    // The case itself calls runner::check, yet the frame looked for is runner::fail, so the trace
    // has to include the runner's own frames as well as the case's function on the next line.
    EXPECT_THAT(run.out, HasSubstr("runner::fail("));
    EXPECT_THAT(run.out, HasSubstr("sample::check_fails"));
    // A function the symbol table does not list is left unnamed rather than given its
    // neighbour's name.
    EXPECT_THAT(run.out, Not(HasSubstr("__gxx_personality")));
    if (kWindows) {
      // The trace ends at the thread's start in ntdll; what the walk finds past it is no caller.
      const std::size_t end = run.out.find("\n\n", run.out.find("stack backtrace:\n"));
      // The trace ends at the blank line, so end is the line feed that closes its last line.
      // Searching backwards from end - 1 skips that one and finds the line feed before the last
      // line. In "a\nbc\n\n" end is 4, the search finds 1, last_line is 2, and the two characters
      // from there are "bc".
      const std::size_t last_line = run.out.rfind('\n', end - 1) + 1;
      EXPECT_TRUE(run.out.substr(last_line, end - last_line).ends_with(": <unknown> in ntdll.dll"))
          << run.out;
    }
#ifndef SAMPLE_SUITE_WITHOUT_DEBUG_INFO
    // The debug information gives the failing step's place.
    EXPECT_TRUE(std::regex_search(
        run.out, std::regex(R"(\n +at [^\n]*test_support/programs/sample_suite\.cpp:[0-9]+\n)")))
        << run.out;
#endif
  }
  // The hint tells the reader to set the variable, which would be pointless here as it is set
  // already. That goes for builds that cannot capture a trace too, where a different note takes
  // its place.
  EXPECT_THAT(run.out, Not(HasSubstr("note: run with")));
  EXPECT_EQ(run.status, 101u);
}

// "CASE_RUNNER_BACKTRACE=" is how a shell clears the variable, so an empty value is off as 0 is.
TEST_F(SampleSuite, GivesNoStackTraceWhenTheSettingIsEmptyOrZero) {
  for (const std::string value : {"", "0"}) {
    SCOPED_TRACE("CASE_RUNNER_BACKTRACE='" + value + "'");
    const SuiteRun run = run_suite({"--exact", "check_fails"}, {{"CASE_RUNNER_BACKTRACE", value}});
    EXPECT_THAT(run.out, HasSubstr(check_fails_text()));
    EXPECT_THAT(run.out, Not(HasSubstr("stack backtrace")));
    EXPECT_THAT(run.out, Not(HasSubstr("CASE_RUNNER_BACKTRACE is set")));
    EXPECT_EQ(run.status, 101u);
  }
}

// Works on its own copy of the text. The search goes on after the inserted text, so a replacement
// that contains the searched text is not replaced again: doubling the backslash in a\b finds it at
// 1 and continues at 3, at the b. Without that step the loop would not end. The searched text must
// not be empty, since an empty one is found at each position.
std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The sample's texts hold no other character that JSON or XML escape.
std::string json_escaped(const std::string& text) {
  // Backslashes have to be doubled first. The later steps add backslashes of their own, and
  // doubling those would turn the escape for a line feed from \n into \\n, which JSON reads as a
  // backslash and the letter n.
  return replaced_all(replaced_all(replaced_all(text, "\\", "\\\\"), "\"", "\\\""), "\n", "\\n");
}

// Needed for the quotes around the case name: thread 'check_fails' becomes thread
// &apos;check_fails&apos;. The ampersands it adds are not escaped again, as there is only one
// pass.
std::string xml_escaped(const std::string& text) {
  return replaced_all(text, "'", "&apos;");
}

// The failure as JUnit puts it in its failure element, without the line "checking the sum" that
// the case printed: that one is expected in system-out. A change to the failure's wording has to
// be made here and in check_fails_text alike.
std::string check_fails_failure() {
  return "thread 'check_fails' failed at " + step_at("runner::check(1 + 1 == 3", "runner::check") +
         ":\nexpected 3; sum=2\n" + kNote;
}

// One failed, one ignored and one passed case cover the three forms of a result line. The ignored
// case has a started event as well, but its result carries the reason and no exec_time. The failed
// one carries its printed text and its failure together in "stdout", where the escaped line feeds
// keep the event on one line.
TEST_F(SampleSuite, WritesJsonEventsOnePerLine) {
  const SuiteRun run = run_suite({"--format", "json", "--test-threads", "1", "--exact",
                                  "check_fails", "ignored_with_reason", "passes"});
  EXPECT_EQ(
      masked_time(run.out),
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"check_fails\" }\n"
      "{ \"type\": \"test\", \"name\": \"check_fails\", \"event\": \"failed\", "
      "\"exec_time\": <time>, \"stdout\": \"" +
          json_escaped(check_fails_text()) +
          "\" }\n"
          "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"ignored_with_reason\" }\n"
          "{ \"type\": \"test\", \"name\": \"ignored_with_reason\", \"event\": \"ignored\", "
          "\"message\": \"needs a network\" }\n"
          "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"passes\" }\n"
          "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\", \"exec_time\": <time> }\n"
          "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1, "
          "\"ignored\": 1, \"measured\": 0, \"filtered_out\": 17, \"exec_time\": <time> }\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 101u);
}

// The filters name passes first, but ignored_with_reason is expected first: the listing keeps the
// order of the suite's table, whatever the order of the filters.
TEST_F(SampleSuite, ListsCasesAsJsonWithTheirDeclarations) {
  const SuiteRun run =
      run_suite({"--list", "--format", "json", "--exact", "passes", "ignored_with_reason"});
  // Builds the expected line for one case. The second argument is a finished piece of JSON with
  // both the flag and the message, already quoted, and goes in as it stands.
  const auto discovered = [](std::string_view name, std::string_view ignore) {
    const SourcePosition at = position_in_sample_suite("CASE_BODY(" + std::string(name) + ")");
    const std::string line = std::to_string(at.line);
    // Points at the name and not at the macro. The end column lies one past the last character:
    // with CASE_BODY at column 1 the name "passes" starts at 11 and, being 6 long, ends at 17.
    // Start and end share one line, as a name cannot span two.
    const std::size_t column = at.column + std::string_view("CASE_BODY(").size();
    return "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"" + std::string(name) +
           "\", " + std::string(ignore) + ", \"source_path\": \"" + std::string(kSampleSource) +
           "\", \"start_line\": " + line + ", \"start_col\": " + std::to_string(column) +
           ", \"end_line\": " + line + ", \"end_col\": " + std::to_string(column + name.size()) +
           " }\n";
  };
  // The ignored case is counted among the 2 tests and again in "ignored", so the total is tests
  // plus benchmarks, 2 + 0, without adding the 1.
  EXPECT_EQ(run.out,
            "{ \"type\": \"suite\", \"event\": \"discovery\" }\n" +
                discovered("ignored_with_reason",
                           "\"ignore\": true, \"ignore_message\": \"needs a network\"") +
                discovered("passes", "\"ignore\": false, \"ignore_message\": \"\"") +
                "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 2, \"benchmarks\": 0, "
                "\"total\": 2, \"ignored\": 1 }\n");
  EXPECT_EQ(run.status, 0u);
}

TEST_F(SampleSuite, WritesJunitXmlThatCiReadersAccept) {
  const SuiteRun run = run_suite({"--format", "junit", "--test-threads", "1", "--exact",
                                  "check_fails", "ignored_with_reason", "prints_and_passes"});
  const auto testcase = [](std::string_view name) {
    return "    <testcase classname=\"runner_sample_suite\" name=\"" + std::string(name) +
           "\" file=\"" + std::string(kSampleSource) + "\" line=\"" +
           std::to_string(position_in_sample_suite("CASE_BODY(" + std::string(name) + ")").line) +
           "\" time=\"<time>\"";
  };
  const std::string failure = check_fails_failure();
  EXPECT_EQ(masked_time(run.out),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<testsuites tests=\"3\" failures=\"1\" errors=\"0\" time=\"<time>\">\n"
            "  <testsuite name=\"runner_sample_suite\" tests=\"3\" failures=\"1\" errors=\"0\" "
            "skipped=\"1\" time=\"<time>\" timestamp=\"<timestamp>\" hostname=\"<hostname>\">\n" +
                testcase("check_fails") +
                ">\n      <failure message=\"expected 3; sum=2\" type=\"failure\">" +
                xml_escaped(failure) +
                "</failure>\n      <system-out>checking the sum\n</system-out>\n"
                "    </testcase>\n" +
                testcase("ignored_with_reason") +
                ">\n      <skipped message=\"needs a network\">needs a network</skipped>\n"
                "    </testcase>\n" +
                testcase("prints_and_passes") +
                ">\n      <system-out>this text stays hidden\n</system-out>\n    </testcase>\n"
                "  </testsuite>\n</testsuites>\n");
#ifndef _WIN32  // the strict parsers are Linux's
  const std::optional<test_support::XmlCounts> counts = test_support::parse_xml(run.out);
  ASSERT_TRUE(counts) << run.out;
  EXPECT_EQ(counts->testcases, 3u);
  EXPECT_EQ(counts->failures, 1u);
  EXPECT_EQ(counts->skipped, 1u);
#endif
  EXPECT_THAT(run.out, HasSubstr("timestamp=\"20"));
  EXPECT_EQ(run.status, 101u);
}

TEST_F(SampleSuite, WritesAJunitFileBesideTheConsoleReport) {
  const test_support::ScratchDir scratch;
  const fs::path file = scratch.path() / "junit.xml";
  ASSERT_TRUE(support::write_file(file, "an earlier report"));
  // As the CI jobs of docs/ci.md run the suite.
  const std::vector<std::string> arguments{"--test-threads",
                                           "1",
                                           "--output-limit",
                                           "4M",
                                           "--no-tests=fail",
                                           "--artifacts",
                                           support::path_to_text(scratch.path() / "artifacts"),
                                           "--junit",
                                           support::path_to_text(file),
                                           "--exact",
                                           "check_fails",
                                           "passes"};
  const SuiteRun run = run_suite(arguments);
  EXPECT_TRUE(masked_time(run.out).starts_with("\nrunning 2 tests\ntest check_fails ... FAILED\n"))
      << run.out;
  const std::string xml = test_support::read_file(file);
#ifndef _WIN32
  const std::optional<test_support::XmlCounts> counts = test_support::parse_xml(xml);
  ASSERT_TRUE(counts) << xml;
  EXPECT_EQ(counts->testcases, 2u);
  EXPECT_EQ(counts->failures, 1u);
#endif
  EXPECT_THAT(xml, HasSubstr("<testsuite name=\"runner_sample_suite\" tests=\"2\" failures=\"1\""));
  // The folder is made; a case that hands over no artifacts leaves nothing in it.
  EXPECT_TRUE(fs::is_empty(scratch.path() / "artifacts"));
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(run.status, 101u);
}

// Found out before the first case, not after every case has run.
TEST_F(SampleSuite, RefusesAJunitPathThatCannotTakeTheReportBeforeAnyCaseRuns) {
  const test_support::ScratchDir scratch;
  fs::create_directory(scratch.path() / "folder");
  const struct {
    fs::path path;
    std::string failure;  // after "to <path>: "
  } cases[] = {
      {scratch.path() / "missing" / "junit.xml",
       "create a temporary file in " + support::path_to_text(scratch.path() / "missing") + ": "},
      {scratch.path() / "folder",
       "replace " + support::path_to_text(scratch.path() / "folder") + ": "},
  };
  for (const auto& c : cases) {
    const SuiteRun run = run_suite({"--junit", support::path_to_text(c.path), "--exact", "passes"});
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("error: cannot write the JUnit report to " +
                                    support::path_to_text(c.path) + ": " + c.failure))
        << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.status, 101u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 1);
}

#ifdef __linux__
// A device that takes no bytes passes the check before the run; the write at the end fails, and
// says so after the whole report.
TEST_F(SampleSuite, JunitWriteThatFailsAtTheEndIsAnErrorAfterTheReport) {
  const test_support::ScratchDir scratch;
  fs::path full("/dev/full");
  if (::geteuid() == 0) {
    // Root could replace the system's own device, were that still done.
    full = scratch.path() / "full";
    ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
  }
  const SuiteRun run = run_suite({"--junit", support::path_to_text(full), "--exact", "passes"});
  EXPECT_THAT(run.out, HasSubstr("\ntest result: ok. 1 passed;"));
  EXPECT_EQ(run.err, "error: cannot write the JUnit report to " + support::path_to_text(full) +
                         ": write " + support::path_to_text(full) + ": " +
                         support::system_message(ENOSPC) + " (os error " + std::to_string(ENOSPC) +
                         ", category system)\n");
  EXPECT_EQ(run.status, 101u);
  EXPECT_EQ(fs::symlink_status(full).type(), fs::file_type::character);
}

// In a folder others may rename in, a home could be swapped for a link once it is made: such a
// temporary folder, one under such a folder, or one reached through a link that sits in or leads
// through such a folder, is refused before the first case, by its owners and mode bits, so as
// root too. Others may rename in a folder they may write to without the sticky bit (everyone's
// or the group's), or in one of theirs. A sticky folder, /tmp and a private one of one's own pass.
TEST_F(SampleSuite, RefusesATemporaryFolderOthersMayRenameInBeforeAnyCaseRuns) {
  const test_support::ScratchDir scratch;
  const fs::path open = scratch.path() / "open";
  const fs::path nested = open / "inner";
  const fs::path link = scratch.path() / "link";
  const fs::path group = scratch.path() / "group";
  const fs::path group_link = scratch.path() / "group-link";
  const fs::path below_group = group / "inner";
  const fs::path own = scratch.path() / "own";
  const fs::path link_in_open = open / "to-own";
  const fs::path theirs = scratch.path() / "theirs";
  const fs::path theirs_link = scratch.path() / "theirs-link";
  const fs::path sticky = scratch.path() / "sticky";
  for (const fs::path& folder : {nested, below_group, own, theirs, sticky}) {
    fs::create_directories(folder);
  }
  fs::create_directory_symlink(nested, link);
  fs::create_directory_symlink(group, group_link);
  fs::create_directory_symlink(own, link_in_open);
  fs::create_directory_symlink(theirs, theirs_link);
  fs::permissions(open, fs::perms::all);
  fs::permissions(group, fs::perms::owner_all | fs::perms::group_all);
  for (const fs::path& folder : {nested, below_group, own, theirs}) {
    fs::permissions(folder, fs::perms::owner_all);
  }
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  struct stat group_status {};
  ASSERT_EQ(::stat(group.c_str(), &group_status), 0);
  const std::string group_writes =
      "the users of group " + std::to_string(group_status.st_gid) + " may write to ";
  const std::string open_above = "other users may write to " + support::path_to_text(open) +
                                 ", a folder above it, without the sticky bit (mode 0777)";
  const std::string others_may =
      ", so any of them could swap a directory made there for a link; set TMPDIR to a folder "
      "only you may write to, or set the sticky bit\n";
  struct Refused {
    fs::path tmpdir;
    std::string why;
  };
  std::vector<Refused> refused = {
      {open, "other users may write to it without the sticky bit (mode 0777)" + others_may},
      {nested, open_above + others_may},
      {link, open_above + others_may},
      {link_in_open, open_above + others_may},
      {group, group_writes + "it without the sticky bit (mode 0770)" + others_may},
      {group_link, group_writes + "it without the sticky bit (mode 0770)" + others_may},
      {below_group, group_writes + support::path_to_text(group) +
                        ", a folder above it, without the sticky bit (mode 0770)" + others_may},
  };
  // Only root can give a folder away; the suite refuses it, sticky or not, even to root.
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, static_cast<gid_t>(-1)), 0);
    const std::string belongs =
        "it belongs to user " + std::to_string(kNobody) +
        " (mode 0700), not to you or root, so that user could swap a directory made there for a "
        "link; set TMPDIR to a folder of your own\n";
    refused.push_back({theirs, belongs});
    refused.push_back({theirs_link, belongs});
  }
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.tmpdir);
    const SuiteRun run =
        run_suite({"--exact", "passes"}, {{"TMPDIR", support::path_to_text(c.tmpdir)}});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "error: use the temporary folder " + support::path_to_text(c.tmpdir) + ": " + c.why);
    EXPECT_EQ(run.status, 101u);
  }
  for (const fs::path& passes : {sticky, own, fs::path("/tmp")}) {
    SCOPED_TRACE(passes);
    const SuiteRun run =
        run_suite({"--exact", "passes"}, {{"TMPDIR", support::path_to_text(passes)}});
    EXPECT_THAT(run.out, HasSubstr("\ntest result: ok. 1 passed;"));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0u);
  }
}

// A field of a /proc/<pid>/task/<tid>/status file, empty when it has none.
std::string status_field(const fs::path& status, std::string_view name) {
  std::istringstream lines(test_support::read_file(status));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return {};
}

// Whether signal, sent to the process pid, is no longer pending, and each thread but the main
// one is asleep: the one that took it then waits for what the stopped main thread holds.
bool signal_taken_and_waiting(pid_t pid, int signal) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : fs::directory_iterator(tasks)) {
    const fs::path status = task.path() / "status";
    if ((std::stoull(status_field(status, "ShdPnd"), nullptr, 16) >> (signal - 1) & 1) != 0)
      return false;
    if (task.path().filename() != std::to_string(pid) &&
        !status_field(status, "State").starts_with("S"))
      return false;
  }
  return true;
}

// Traces the sample suite until it has just given a file in folder a name (an exclusive create
// there, or a link that names a file made without one), interrupts it at that moment and lets
// it go. Returns its wait status, or nothing
// when it ended without creating one.
std::optional<int> interrupt_when_a_file_appears(const std::vector<std::string>& arguments,
                                                 const fs::path& folder, const fs::path& errors) {
  std::vector<std::string> argv_text{sample_suite().string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp_text;
  for (const std::string& entry : support::environment_entries()) {
    if (!entry.starts_with("CASE_RUNNER_") && !entry.starts_with("SAMPLE_SUITE_"))
      envp_text.push_back(entry);
  }
  const std::vector<char*> argv = test_support::exec_pointers(argv_text);
  const std::vector<char*> envp = test_support::exec_pointers(envp_text);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only what is safe after fork in a process with threads.
    const int output = ::open("/dev/null", O_WRONLY);
    const int error = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (output < 0 || error < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0 ||
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0)
    return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);  // stopped at the start of the new program
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  const std::string prefix = folder.string() + "/";
  bool creating = false;
  int pass_on = 0;
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, pass_on);
    pass_on = 0;
    if (::waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
      return std::nullopt;
    if (status >> 16 != 0)
      continue;  // an event: a sanitizer's runtime may start the program again
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      pass_on = WSTOPSIG(status);  // a signal of its own
      continue;
    }
    __ptrace_syscall_info call{};
    ::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof call, &call);
    if (call.op == PTRACE_SYSCALL_INFO_ENTRY) {
      creating = false;
      const bool creates =
          call.entry.nr == SYS_openat && (call.entry.args[2] & (O_CREAT | O_EXCL)) != 0;
      if (!creates && call.entry.nr != SYS_linkat)
        continue;
      std::string name(prefix.size(), '\0');
      const iovec local{name.data(), name.size()};
      // An address in the traced process, only handed to the kernel.
      const iovec remote{
          // NOLINTNEXTLINE(performance-no-int-to-ptr)
          reinterpret_cast<void*>(creates ? call.entry.args[1] : call.entry.args[3]), name.size()};
      creating =
          ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(name.size()) &&
          name == prefix;
    } else if (call.op == PTRACE_SYSCALL_INFO_EXIT && creating && call.exit.rval >= 0) {
      break;
    }
  }
  ::kill(pid, SIGINT);
  // Let go only once a thread of the suite has taken the signal and waits, or after two seconds:
  // otherwise the main thread might finish the run before that thread is even scheduled.
  const auto taken_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!signal_taken_and_waiting(pid, SIGINT) && std::chrono::steady_clock::now() < taken_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the suite did not end after the interrupt";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

// The file the check of --junit's folder makes for a moment is removed by an interrupt that
// comes while it is there: handling is in place before the check.
TEST_F(SampleSuite, InterruptWhileTheReportFolderIsCheckedLeavesNothingThere) {
  const test_support::ScratchDir scratch;
  const fs::path folder = scratch.path() / "reports";
  fs::create_directory(folder);
  const fs::path errors = scratch.path() / "errors";
  const std::optional<int> status = interrupt_when_a_file_appears(
      {"--junit", (folder / "junit.xml").string(), "--exact", "passes"}, folder, errors);
  ASSERT_TRUE(status) << "the suite made no file beside the report";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
  EXPECT_EQ(test_support::read_file(errors),
            "interrupted by SIGINT; stopped 0 tools and removed 0 homes\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}
#endif

// Runs once with a seed the runner picks, reads that seed from the report, and runs again with it.
// Nothing here depends on which order came out, only on the second run repeating it.
TEST_F(SampleSuite, PrintsTheShuffleSeedThatReplaysTheOrder) {
  // Both runs share these arguments. One thread is needed, because with more the lines come in
  // order of completion and could differ although the order of starting is the same.
  const std::vector<std::string> cases{"--test-threads", "1",      "--skip",   "overlap", "--skip",
                                       "completes_late", "--skip", "names_its"};
  std::vector<std::string> shuffled = cases;
  shuffled.push_back("--shuffle");
  const SuiteRun first = run_suite(shuffled);
  std::smatch seed;
  // The match keeps iterators into first.out, so that string has to stay alive and unchanged until
  // the seed has been copied out below.
  ASSERT_TRUE(std::regex_search(first.out, seed, std::regex("\nshuffle seed: ([0-9]+)\n")))
      << first.out;
  std::vector<std::string> replay = cases;
  replay.insert(replay.end(), {"--shuffle-seed", seed[1].str()});
  const SuiteRun again = run_suite(replay);
  // Covers the seed line too, so the second run must print the seed it was given as well as use
  // it. The status is compared with the first run's and not with 0, because the selection still
  // holds cases that fail.
  EXPECT_EQ(masked_time(again.out), masked_time(first.out));
  EXPECT_EQ(again.status, first.status);
}

// The name is the program's own, without its folder or .exe; the version is the project's.
TEST_F(SampleSuite, ShowsItsNameAndVersionOnRequest) {
  const SuiteRun run = run_suite({"--version"});
  // The macro must be a string literal, as it is joined to its neighbours at compile time. stem()
  // drops the folder and the extension, the same step that run applies to the program's name.
  EXPECT_EQ(run.out, support::path_to_text(sample_suite().stem()) + " " PROJECT_VERSION_TEXT "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0u);
}

// Goes through the choices of --no-tests, in both spellings of the option. Without the option an
// empty selection passes silently, as the first row shows; "warn" adds a line on standard error
// but keeps status 0; "fail" throws before the plan is resolved.
TEST_F(SampleSuite, ASelectionWithNothingToRunPassesWarnsOrFailsAsAsked) {
  // Stops before the number of cases, so these rows need no change when the sample suite grows.
  constexpr std::string_view kNoCases = "no cases to run: the filters and options select none of ";
  const struct {
    std::vector<std::string> arguments;
    std::uint32_t status;
    std::string error_start;  // empty: nothing on standard error
  } cases[] = {
      {{"--exact", "no_such_case"}, 0, ""},
      {{"--no-tests=pass", "no_such_case"}, 0, ""},
      {{"--no-tests=warn", "no_such_case"}, 0, "warning: " + std::string(kNoCases)},
      {{"--no-tests", "fail", "--exact", "no_such_case"}, 101, "error: " + std::string(kNoCases)},
      // Ignored cases are selected but not run.
      {{"--no-tests=fail", "--exact", "ignored_plain"}, 101, "error: " + std::string(kNoCases)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    const SuiteRun run = run_suite(c.arguments);
    EXPECT_EQ(run.status, c.status);
    // With an empty error_start this is true for any text, so the next check is the one that
    // demands an empty standard error for the silent rows.
    EXPECT_TRUE(run.err.starts_with(c.error_start)) << run.err;
    EXPECT_EQ(run.err.empty(), c.error_start.empty()) << run.err;
    // A failure is an error before the run; otherwise the run is reported as usual.
    EXPECT_EQ(run.out.find("running 0 tests") != std::string::npos, c.status == 0) << run.out;
  }
  // The counterpart to the rows above: with one case to run, the strictest setting must not turn a
  // passing run into an error.
  EXPECT_EQ(run_suite({"--no-tests=fail", "--exact", "passes"}).status, 0u);
}

TEST_F(SampleSuite, ShowsUsageOnRequest) {
  const SuiteRun run = run_suite({"--help"});
  const std::string_view first_line = std::string_view(run.out).substr(0, run.out.find('\n'));
  constexpr std::string_view kStart = "Usage: ";
  constexpr std::string_view kEnd = " [OPTIONS] [FILTERS...]";
  ASSERT_TRUE(first_line.starts_with(kStart) && first_line.ends_with(kEnd)) << run.out;
  const std::string_view program =
      first_line.substr(kStart.size(), first_line.size() - kStart.size() - kEnd.size());
  if (kWindows) {
    // The child sees the system's own spelling of its path (wine turns a POSIX path into a
    // drive path), so only the file is compared.
    EXPECT_EQ(support::path_from_text(program).filename(), sample_suite().filename());
  } else {
    EXPECT_EQ(program, support::path_to_text(sample_suite()));
  }
  for (const std::string_view option :
       {"CASE_RUNNER_THREADS", "--format pretty|terse|json|junit", "--junit PATH", "--report-time",
        "--fail-fast", "--shuffle-seed N", "--partition count:M/N|hash:M/N", "--no-capture",
        "--keep-home", "--artifacts DIR", "--retries N", "--no-tests pass|warn|fail",
        "CASE_RUNNER_RETRIES", "CASE_RUNNER_ARTIFACTS",
        // What --junit does with a link or a device there, and how a value may start with --.
        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one value over two lines
        "whole\n                          (a link there is replaced itself; a device or FIFO "
        "is\n                          written into)",
        "A value that starts with -- is taken only in the --option=VALUE spelling."}) {
    EXPECT_THAT(run.out, HasSubstr(option)) << option;
  }
  EXPECT_EQ(run.status, 0u);
}

}  // namespace
}  // namespace runner

/*
 * Writes a test run's listing, progress and summary as text to a sink. The base class fixes the
 * order: a finished case is counted, handed to the format's write_result, then kept or tallied by
 * verdict, and run_finished builds the sections and the result line from those records. Pretty and
 * terse differ in how they show an outcome, and each remembers whether its last line is still
 * open, so that a notice can end it first. run_started has to come before the results, since the
 * terse progress count shows the total it stores.
 */
#include "runner/console_reporter.h"

#include <algorithm>
#include <utility>

#include "support/text.h"

namespace runner {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kPlain = "\x1b[0m";

// Terse output breaks its line after this many outcomes, with a progress count.
constexpr std::size_t kTerseLineLength = 88;

struct Outcome {
  std::string_view word;
  std::string_view character;
  std::string_view colour;
};

// The views point at string literals, so an Outcome may be copied and kept freely. An ignored
// verdict leaves the switch for the last return, which also answers for a value outside the enum.
Outcome outcome_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::passed:
      return {"ok", ".", kGreen};
    case Verdict::failed:
      return {"FAILED", "F", kRed};
    case Verdict::ignored:
      break;
  }
  return {"ignored", "i", kYellow};
}

// "passed on try 2 of 3"
std::string flaky_text(const CaseResult& result) {
  return "passed on try " + std::to_string(result.tries.size()) + " of " +
         std::to_string(result.tries_allowed);
}

}  // namespace

std::string seconds_text(std::chrono::duration<double> elapsed, int decimals) {
  return support::fixed_decimals(elapsed.count(), decimals) + 's';
}

void ConsoleReporter::list_cases(std::span<const ScheduledCase> cases) {
  std::size_t benchmarks = 0;
  for (const ScheduledCase& scheduled : cases) {
    const bool benchmark = scheduled.entry->kind == CaseKind::benchmark;
    benchmarks += benchmark ? 1 : 0;
    output_.write(std::string(scheduled.entry->name) + (benchmark ? ": benchmark\n" : ": test\n"));
  }
  // Whatever is not a benchmark counts as a test: 5 cases with 2 benchmarks give 3 tests.
  write_listing_end(cases.size() - benchmarks, benchmarks);
  output_.flush();
}

void ConsoleReporter::write_listing_end(std::size_t, std::size_t) {}

void ConsoleReporter::run_started(const RunStart& start) {
  case_count_ = start.case_count;
  output_.write("\nrunning " + support::counted(start.case_count, "test", "tests") + "\n");
  if (start.shuffle_seed)
    output_.write("shuffle seed: " + std::to_string(*start.shuffle_seed) + "\n");
  output_.flush();
}

void ConsoleReporter::case_finished(CaseResult result) {
  // Counted before write_result, because the terse format reads finished_ to place its line
  // breaks: the 88th case must see 88, not 87.
  ++finished_;
  write_result(result);
  output_.flush();
  switch (result.verdict) {
    case Verdict::passed:
      ++passed_;
      if (result.flaky())
        flaky_.push_back(std::string(result.entry->name) + " (" + flaky_text(result) + ")");
      // The move comes last, since write_result and the flaky text above still read from result.
      successes_.push_back(std::move(result));
      break;
    case Verdict::failed:
      failures_.push_back(std::move(result));
      break;
    case Verdict::ignored:
      ++ignored_;
      break;
  }
}

void ConsoleReporter::case_running_long(const CaseEntry& entry) {
  write_line_of_its_own(long_running_line(entry));
}

void ConsoleReporter::case_notice(const CaseEntry& entry, std::string_view text) {
  write_line_of_its_own(notice_line(entry, text));
}

void ConsoleReporter::write_line_of_its_own(const std::string& line) {
  // One write, so that uncaptured output from a case's thread cannot split the line.
  output_.write(close_open_line() ? "\n" + line : line);
  output_.flush();
}

// Each part written here begins with a newline, which also ends a terse line still holding
// characters, so close_open_line() is not needed. Success depends on failures_ alone: a run with
// only ignored or flaky cases, or with none, reads "ok".
void ConsoleReporter::run_finished(const RunEnd& end) {
  if (settings_.show_output)
    write_section("successes", successes_);
  const bool success = failures_.empty();
  if (!success)
    write_section("failures", failures_);
  if (!flaky_.empty()) {
    std::string line = "\nflaky: ";
    for (std::size_t i = 0; i < flaky_.size(); ++i)
      line += (i == 0 ? "" : ", ") + flaky_[i];
    output_.write(line + "\n");
  }
  output_.write("\ntest result: ");
  const Outcome outcome = outcome_of(success ? Verdict::passed : Verdict::failed);
  write_outcome(outcome.word, outcome.colour);
  output_.write(". " + std::to_string(passed_) + " passed; " + std::to_string(failures_.size()) +
                " failed; " + std::to_string(ignored_) + " ignored; 0 measured; " +
                std::to_string(end.filtered_out) + " filtered out; finished in " +
                seconds_text(end.elapsed, 2) + "\n\n");
  output_.flush();
}

void ConsoleReporter::write_outcome(std::string_view word, std::string_view colour) {
  if (settings_.colour)
    output_.write(std::string(colour) + std::string(word) + std::string(kPlain));
  else
    output_.write(word);
}

// Writes the heading twice: first over the printed output in completion order, then over the
// sorted names. If b and then a finished and only b printed something, b's block comes first, then
// a and b are listed.
void ConsoleReporter::write_section(std::string_view title,
                                    const std::vector<CaseResult>& results) {
  const std::string heading = "\n" + std::string(title) + ":\n";
  output_.write(heading);
  // Each part straight to the output: a failure can quote a large output, never copied here.
  bool first_block = true;
  std::vector<std::string_view> names;
  for (const CaseResult& result : results) {
    names.push_back(result.entry->name);
    if (!result.printed_anything())
      continue;
    // The blank line precedes the first block only, and is left out when no result printed
    // anything.
    if (std::exchange(first_block, false))
      output_.write("\n");
    output_.write("---- " + std::string(result.entry->name) + " stdout ----\n");
    for (const std::string_view part : result.printed())
      output_.write(part);
    output_.write("\n");
  }
  output_.write(heading);
  std::ranges::sort(names);
  for (const std::string_view name : names)
    output_.write("    " + std::string(name) + "\n");
}

void PrettyReporter::case_started(const CaseEntry& entry) {
  // With cases running side by side, a line opened here could be continued by another case's
  // outcome, so the whole line then waits for write_result.
  if (settings_.one_at_a_time) {
    output_.write("test " + std::string(entry.name) + " ... ");
    output_.flush();
    line_open_ = true;
  }
}

void PrettyReporter::write_result(const CaseResult& result) {
  const CaseEntry& entry = *result.entry;
  // Not open means that the start was never written or that a notice ended its line; either way
  // the name is needed again.
  if (!line_open_)
    output_.write("test " + std::string(entry.name) + " ... ");
  line_open_ = false;
  const Outcome outcome = outcome_of(result.verdict);
  write_outcome(outcome.word, outcome.colour);
  if (result.verdict == Verdict::ignored && entry.ignore_reason)
    output_.write(", " + std::string(*entry.ignore_reason));
  if (result.flaky())
    output_.write(" (flaky: " + flaky_text(result) + ")");
  if (settings_.report_time && result.verdict != Verdict::ignored)
    output_.write(" <" + seconds_text(result.elapsed, 3) + ">");
  output_.write("\n");
}

bool PrettyReporter::close_open_line() {
  return std::exchange(line_open_, false);
}

void PrettyReporter::write_listing_end(std::size_t tests, std::size_t benchmarks) {
  if (tests + benchmarks != 0)
    output_.write("\n");
  output_.write(support::counted(tests, "test", "tests") + ", " +
                support::counted(benchmarks, "benchmark", "benchmarks") + "\n");
}

void TerseReporter::write_result(const CaseResult& result) {
  const Outcome outcome = outcome_of(result.verdict);
  write_outcome(outcome.character, outcome.colour);
  characters_on_line_ = true;
  // finished_ is at least 1 here, so no count appears before the first outcome. With 200 cases,
  // lines end in " 88/200" and " 176/200", and the last 24 characters stay on an open line.
  if (finished_ % kTerseLineLength == 0) {
    output_.write(" " + std::to_string(finished_) + "/" + std::to_string(case_count_) + "\n");
    characters_on_line_ = false;
  }
}

// Ending a line early does not restart the count: after a notice at 10 outcomes, the next line
// takes 78 more before its count at 88.
bool TerseReporter::close_open_line() {
  return std::exchange(characters_on_line_, false);
}

}  // namespace runner

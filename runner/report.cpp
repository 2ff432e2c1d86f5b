/*
 * Writes the console report of a run as its events arrive, and the listing of selected cases.
 * Finished cases are counted at once; passed and failed results are moved into two lists for the
 * sections at the end, while ignored ones are only counted. run_started must come first, since
 * terse progress uses its case count, and run_finished last, since the run's verdict is whether
 * the failure list is empty. Text goes out through ReportOutput, where a failed write or flush
 * ends in a RunnerError.
 */
#include "runner/report.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iomanip>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "runner/runner_error.h"
#include "support/standard_streams.h"

namespace runner {
namespace {

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kPlain = "\x1b[0m";

// Terse output breaks its line after this many outcomes, with a progress count.
constexpr std::size_t kTerseLineLength = 88;

std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

}  // namespace

std::string seconds_text(std::chrono::duration<double> elapsed, int decimals) {
  std::ostringstream text;
  // The classic locale keeps a point as the decimal separator whatever the global locale is: 1.25
  // with two decimals gives "1.25s".
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(decimals) << elapsed.count() << 's';
  return text.str();
}

void ReportOutput::write(std::string_view text) {
  if (!support::write_standard_stream(support::StandardStream::output, text)) {
    fail_write();
  }
}

void ReportOutput::flush() {
  // Buffered text may meet its first error only here, so a flush is checked like a write.
  if (std::fflush(stdout) != 0) {
    fail_write();
  }
}

void ReportOutput::fail_write() {
  // Copied first, because building the message below may change errno.
  const int error = errno;
  throw RunnerError("cannot write the " + what_ +
                    " to standard output: " + std::generic_category().message(error));
}

void Report::run_started(const RunStart& start) {
  case_count_ = start.case_count;
  output_.write("\nrunning " + counted(start.case_count, "test") + "\n");
  if (start.shuffle_seed) {
    output_.write("shuffle seed: " + std::to_string(*start.shuffle_seed) + "\n");
  }
  output_.flush();
}

void Report::case_started(const CaseEntry& entry) {
  if (settings_.format == ReportFormat::pretty && settings_.one_at_a_time) {
    output_.write("test " + std::string(entry.name) + " ... ");
    // The line has no line feed yet, so it must be flushed to show while the case runs.
    output_.flush();
    set_case_line_open(true);
  }
}

void Report::case_finished(CaseResult result) {
  ++finished_;
  const CaseEntry& entry = *result.entry;
  const bool pretty = settings_.format == ReportFormat::pretty;
  set_case_line_open(false);
  if (pretty && (!settings_.one_at_a_time || case_line_broken())) {
    output_.write("test " + std::string(entry.name) + " ... ");
  }
  // Copied out because the switch may move the result away; entry stays usable, as it refers to
  // the case's entry and not into the result.
  const Verdict verdict = result.verdict;
  const std::chrono::duration<double> elapsed = result.elapsed;
  switch (verdict) {
    case Verdict::passed:
      ++passed_;
      write_outcome(pretty ? "ok" : ".", kGreen);
      successes_.push_back(std::move(result));
      break;
    case Verdict::failed:
      write_outcome(pretty ? "FAILED" : "F", kRed);
      failures_.push_back(std::move(result));
      break;
    case Verdict::ignored:
      ++ignored_;
      write_outcome(pretty ? "ignored" : "i", kYellow);
      if (pretty && entry.ignore_reason) {
        output_.write(", " + std::string(*entry.ignore_reason));
      }
      break;
  }
  if (pretty && settings_.report_time && verdict != Verdict::ignored) {
    output_.write(" <" + seconds_text(elapsed, 3) + ">");
  }
  // With 200 cases, terse breaks after outcome 88 with " 88/200" and again after 176; the last 24
  // stay on an open line that run_finished ends with its leading line feed.
  if (pretty) {
    output_.write("\n");
  } else if (finished_ % kTerseLineLength == 0) {
    output_.write(" " + std::to_string(finished_) + "/" + std::to_string(case_count_) + "\n");
  }
  output_.flush();
}

void Report::case_running_long(const CaseEntry& entry) {
  output_.write("test " + std::string(entry.name) + " has been running for over " +
                std::to_string(kLongRunningNotice.count()) + " seconds\n");
  output_.flush();
}

void Report::run_finished(const RunEnd& end) {
  if (settings_.show_output) {
    write_section("successes", successes_);
  }
  const bool success = failures_.empty();
  if (!success) {
    write_section("failures", failures_);
  }
  output_.write("\ntest result: ");
  if (success) {
    write_outcome("ok", kGreen);
  } else {
    write_outcome("FAILED", kRed);
  }
  output_.write(". " + std::to_string(passed_) + " passed; " + std::to_string(failures_.size()) +
                " failed; " + std::to_string(ignored_) + " ignored; 0 measured; " +
                std::to_string(end.filtered_out) + " filtered out; finished in " +
                seconds_text(end.elapsed, 2) + "\n\n");
  output_.flush();
}

void Report::write_outcome(std::string_view word, std::string_view colour) {
  if (settings_.colour) {
    output_.write(std::string(colour) + std::string(word) + std::string(kPlain));
  } else {
    output_.write(word);
  }
}

void Report::write_section(std::string_view title, const std::vector<CaseResult>& results) {
  const std::string heading = "\n" + std::string(title) + ":\n";
  output_.write(heading);
  // Each part straight to the output: a failure can quote a large output, never copied here.
  bool first_block = true;
  // Names are gathered from cases that printed nothing too, so those lack a block but not a place
  // in the list.
  std::vector<std::string_view> names;
  for (const CaseResult& result : results) {
    names.push_back(result.entry->name);
    if (!result.printed_anything())
      continue;
    // The blank line after the heading comes once, and not at all when no case printed.
    if (std::exchange(first_block, false))
      output_.write("\n");
    output_.write("---- " + std::string(result.entry->name) + " stdout ----\n");
    for (const std::string_view part : result.printed())
      output_.write(part);
    output_.write("\n");
  }
  output_.write(heading);
  // Blocks keep completion order, while the names are sorted by character: "t10" comes before
  // "t2".
  std::ranges::sort(names);
  for (const std::string_view name : names) {
    output_.write("    " + std::string(name) + "\n");
  }
}

void write_listing(std::span<const ScheduledCase> cases, ReportFormat format,
                   ReportOutput& output) {
  std::size_t benchmarks = 0;
  for (const ScheduledCase& scheduled : cases) {
    const bool benchmark = scheduled.entry->kind == CaseKind::benchmark;
    benchmarks += benchmark ? 1 : 0;
    output.write(std::string(scheduled.entry->name) + (benchmark ? ": benchmark\n" : ": test\n"));
  }
  if (format == ReportFormat::pretty) {
    if (!cases.empty()) {
      output.write("\n");
    }
    // What is not a benchmark counts as a test: two cases with one benchmark give "1 test, 1
    // benchmark".
    output.write(counted(cases.size() - benchmarks, "test") + ", " +
                 counted(benchmarks, "benchmark") + "\n");
  }
  output.flush();
}

}  // namespace runner

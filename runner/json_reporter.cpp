/*
 * Builds each event as text: an opening literal with the type, then pieces from field() that each
 * bring their own leading comma, then a closing brace. Strings go through json_string, while
 * numbers and booleans go in as they are. write_line ends an event with a newline and flushes
 * after each one, but list_cases writes its events in bulk and flushes once at the end.
 * case_finished adds every verdict to the counters that run_finished prints, so run_finished has
 * to come after the last case.
 */
#include "runner/json_reporter.h"

#include "support/text.h"

namespace runner {
namespace {

// Seconds as a JSON number.
std::string seconds_number(std::chrono::duration<double> elapsed) {
  return support::fixed_decimals(elapsed.count(), 6);
}

// The leading comma means a field can only follow an earlier member. Neither argument is escaped
// here, so the caller passes finished JSON: a value of "ok" has to arrive with its quotes.
std::string field(std::string_view name, std::string_view json_value) {
  return ", \"" + std::string(name) + "\": " + std::string(json_value);
}

std::string number_field(std::string_view name, std::size_t value) {
  return field(name, std::to_string(value));
}

// What the case printed, try by try, with the tool's output in each failure cut to its ends.
std::string printed_text(const CaseResult& result) {
  // A failed case run without capture still gets its stdout field, holding an empty string.
  if (!result.captured)
    return {};
  std::string text;
  for (const CaseTry& attempt : result.tries) {
    text += attempt.heading;
    text += attempt.output;
    text += bounded_failure_text(attempt.failure);
  }
  return text;
}

}  // namespace

std::string json_string(std::string_view text) {
  // Decoding comes before escaping, so the escaping step only meets valid UTF-8.
  return "\"" + support::json_string_content(support::decode_utf8_lossy(text)) + "\"";
}

void JsonReporter::write_line(const std::string& line) {
  output_.write(line + "\n");
  output_.flush();
}

void JsonReporter::run_started(const RunStart& start) {
  std::string line = "{ \"type\": \"suite\", \"event\": \"started\"" +
                     number_field("test_count", start.case_count);
  if (start.shuffle_seed)
    line += field("shuffle_seed", std::to_string(*start.shuffle_seed));
  write_line(line + " }");
}

void JsonReporter::case_started(const CaseEntry& entry) {
  write_line("{ \"type\": \"test\", \"event\": \"started\"" +
             field("name", json_string(entry.name)) + " }");
}

void JsonReporter::case_running_long(const CaseEntry& entry) {
  write_line("{ \"type\": \"test\", \"event\": \"timeout\"" +
             field("name", json_string(entry.name)) + " }");
}

void JsonReporter::case_notice(const CaseEntry& entry, std::string_view text) {
  notices_.write(notice_line(entry, text));
  notices_.flush();
}

void JsonReporter::case_finished(CaseResult result) {
  const CaseEntry& entry = *result.entry;
  std::string line = "{ \"type\": \"test\"" + field("name", json_string(entry.name));
  switch (result.verdict) {
    case Verdict::passed:
    case Verdict::failed: {
      const bool passed = result.verdict == Verdict::passed;
      // The conditional selects the counter itself, not a copy, so the increment lands in passed_
      // or failed_.
      ++(passed ? passed_ : failed_);
      line += field("event", passed ? "\"ok\"" : "\"failed\"") +
              field("exec_time", seconds_number(result.elapsed));
      // Left out when no retry was possible. With three tries allowed, a pass on the first still
      // reports tries as 1.
      if (result.tries_allowed > 1)
        line += number_field("tries", result.tries.size());
      // As libtest: a pass shows its output only when asked for and there is something to show.
      if (!passed || (show_output_ && result.printed_anything()))
        line += field("stdout", json_string(printed_text(result)));
      // A flaky pass kept its failed tries' artifacts too.
      if (!result.case_artifacts_folder.empty())
        line += field("artifacts", json_string(result.case_artifacts_folder));
      break;
    }
    case Verdict::ignored:
      ++ignored_;
      line += field("event", "\"ignored\"");
      if (entry.ignore_reason)
        line += field("message", json_string(*entry.ignore_reason));
      break;
  }
  write_line(line + " }");
}

void JsonReporter::run_finished(const RunEnd& end) {
  // One failed case fails the suite; a run in which every case was ignored, or none ran, is ok.
  write_line("{ \"type\": \"suite\"" + field("event", failed_ == 0 ? "\"ok\"" : "\"failed\"") +
             number_field("passed", passed_) + number_field("failed", failed_) +
             number_field("ignored", ignored_) + number_field("measured", 0) +
             number_field("filtered_out", end.filtered_out) +
             field("exec_time", seconds_number(end.elapsed)) + " }");
}

void JsonReporter::list_cases(std::span<const ScheduledCase> cases) {
  output_.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
  for (const ScheduledCase& scheduled : cases) {
    const CaseEntry& entry = *scheduled.entry;
    benchmarks += entry.kind == CaseKind::benchmark ? 1 : 0;
    ignored += entry.ignored ? 1 : 0;
    // ignore_message is written even without a reason, as an empty string, so each discovered
    // event has the same keys.
    output_.write(
        "{ \"type\": \"test\", \"event\": \"discovered\"" + field("name", json_string(entry.name)) +
        field("ignore", entry.ignored ? "true" : "false") +
        field("ignore_message", json_string(entry.ignore_reason.value_or(""))) +
        field("source_path", json_string(shown_source_path(entry.source_file))) +
        number_field("start_line", entry.start_line) +
        number_field("start_col", entry.start_column) + number_field("end_line", entry.end_line) +
        number_field("end_col", entry.end_column) + " }\n");
  }
  // Benchmarks are taken out of tests but stay in total and ignored: ten cases with two benchmarks
  // give tests 8, benchmarks 2, total 10.
  output_.write("{ \"type\": \"suite\", \"event\": \"completed\"" +
                number_field("tests", cases.size() - benchmarks) +
                number_field("benchmarks", benchmarks) + number_field("total", cases.size()) +
                number_field("ignored", ignored) + " }\n");
  output_.flush();
}

}  // namespace runner

#include "runner/reporter.h"

#include <exception>

#include "runner/interrupts.h"
#include "support/text.h"

namespace runner {
namespace {

std::string left_out_line(std::size_t left_out, std::string_view stream,
                          std::string_view artifacts) {
  std::string line = "[... " + std::to_string(left_out) + " bytes left out; ";
  if (artifacts.empty())
    return line + "run with --artifacts DIR to keep all of it ...]\n";
  const bool ends_in_separator = artifacts.ends_with('/') || artifacts.ends_with('\\');
  return line + "all of it in " + std::string(artifacts) + (ends_in_separator ? "" : "/") +
         std::string(stream) + " ...]\n";
}

}  // namespace

std::string notice_line(const CaseEntry& entry, std::string_view text) {
  return "test " + std::string(entry.name) + ": " + std::string(text) + "\n";
}

std::string long_running_line(const CaseEntry& entry) {
  return "test " + std::string(entry.name) + " has been running for over " +
         std::to_string(kLongRunningNotice.count()) + " seconds\n";
}

std::string bounded_failure_text(const FailureText& failure, std::string_view artifacts) {
  const std::string_view message = failure.message;
  std::string text = failure.head;
  std::size_t copied = 0;
  for (const QuotedOutput& output : failure.outputs) {
    if (output.size <= 2 * kKeptOutputEnd || output.offset < copied ||
        output.size > message.size() - output.offset)
      continue;
    const std::size_t kept_start = support::utf8_cut(message, output.offset + kKeptOutputEnd);
    const std::size_t kept_end =
        support::utf8_cut(message, output.offset + output.size - kKeptOutputEnd);
    text += message.substr(copied, kept_start - copied);
    if (!text.ends_with('\n'))
      text += '\n';
    text += left_out_line(kept_end - kept_start, output.stream, artifacts);
    copied = kept_end;
  }
  text += message.substr(copied);
  return text + failure.tail;
}

template <typename Event>
void Reporters::to_each(const Event& event) {
  report_unless_interrupted([&] {
    for (const std::unique_ptr<Reporter>& reporter : reporters_)
      event(*reporter);
  });
}

void Reporters::list_cases(std::span<const ScheduledCase> cases) {
  to_each([&](Reporter& reporter) { reporter.list_cases(cases); });
}

void Reporters::run_started(const RunStart& start) {
  to_each([&](Reporter& reporter) { reporter.run_started(start); });
}

void Reporters::case_started(const CaseEntry& entry) {
  to_each([&](Reporter& reporter) { reporter.case_started(entry); });
}

void Reporters::case_finished(CaseResult result) {
  failed_ = failed_ || result.verdict == Verdict::failed;
  report_unless_interrupted([&] {
    // Each reporter but the last gets a copy; the last takes the result itself.
    for (std::size_t i = 0; i + 1 < reporters_.size(); ++i)
      reporters_[i]->case_finished(result);
    if (!reporters_.empty())
      reporters_.back()->case_finished(std::move(result));
  });
}

void Reporters::case_running_long(const CaseEntry& entry) {
  to_each([&](Reporter& reporter) { reporter.case_running_long(entry); });
}

void Reporters::case_notice(const CaseEntry& entry, std::string_view text) {
  try {
    to_each([&](Reporter& reporter) { reporter.case_notice(entry, text); });
  } catch (const std::exception&) {
    // On a case's thread, inside the tool's run: an output that fails is said by the report's
    // next write on the scheduling thread instead.
  }
}

void Reporters::run_finished(const RunEnd& end) {
  to_each([&](Reporter& reporter) { reporter.run_finished(end); });
}

}  // namespace runner

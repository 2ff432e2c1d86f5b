#pragma once

// What a run tells its reports, and the one place that hands each event to every report.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/scheduler.h"

namespace runner {

struct RunStart {
  std::size_t case_count = 0;
  std::optional<std::uint64_t> shuffle_seed{};  // set when the cases were shuffled
};

struct RunEnd {
  std::chrono::duration<double> elapsed{};
  std::size_t filtered_out = 0;
};

// "test NAME: text", the line a notice makes where it is written as a line of its own.
std::string notice_line(const CaseEntry& entry, std::string_view text);

// "test NAME has been running for over 60 seconds".
std::string long_running_line(const CaseEntry& entry);

// The failure's text for a report that must stay readable whatever the tool wrote: its quotes
// of the tool's output keep at most kQuotedOutputBudget of text together, a long one its first
// and last part with a line between them that says how many of the bytes the tool wrote to that
// stream were left out and where all of them are, when a file keeps them.
std::string bounded_failure_text(const FailureText& failure);

// A report of a listing or a run, in one format. Every event does nothing unless a format
// overrides it, so each says only what it shows. case_notice comes on a case's own thread,
// the others on the thread that runs the schedule; ReporterFanOut never lets two overlap.
class Reporter : public ScheduleObserver {
 public:
  virtual ~Reporter() = default;

  virtual void list_cases(std::span<const ScheduledCase>) {}
  virtual void run_started(const RunStart&) {}
  void case_started(const CaseEntry&) override {}
  void case_finished(CaseResult) override {}
  void case_running_long(const CaseEntry&) override {}
  void case_notice(const CaseEntry&, std::string_view) override {}
  virtual void run_finished(const RunEnd&) {}
};

// Passes each event to every reporter in turn (a console report and a JUnit file, say), one
// event at a time, and keeps the tally the exit status follows. Once an interrupt is being
// handled no event goes further: the interrupt's line is the last thing the run says.
class ReporterFanOut final : public Reporter {
 public:
  explicit ReporterFanOut(std::vector<std::unique_ptr<Reporter>> reporters)
      : reporters_(std::move(reporters)) {}

  void list_cases(std::span<const ScheduledCase> cases) override;
  void run_started(const RunStart& start) override;
  void case_started(const CaseEntry& entry) override;
  void case_finished(CaseResult result) override;
  void case_running_long(const CaseEntry& entry) override;
  void case_notice(const CaseEntry& entry, std::string_view text) override;
  void run_finished(const RunEnd& end) override;

  bool any_failed() const { return failed_; }

 private:
  template <typename Event>
  void to_each(const Event& event);

  std::vector<std::unique_ptr<Reporter>> reporters_;
  bool failed_ = false;
};

}  // namespace runner

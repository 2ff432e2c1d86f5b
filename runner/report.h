#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/options.h"
#include "runner/run_observer.h"
#include "runner/scheduler.h"

namespace runner {

// Standard output for the runner's own text; a write that fails is a RunnerError naming what
// was being written.
class ReportOutput {
 public:
  explicit ReportOutput(std::string_view what) : what_(what) {}
  void write(std::string_view text);
  void flush();

 private:
  [[noreturn]] void fail_write();
  std::string what_;
};

struct ReportSettings {
  ReportFormat format = ReportFormat::pretty;
  bool colour = false;
  bool show_output = false;
  bool one_at_a_time = false;  // a case's line may then open before it runs
  bool report_time = false;
};

// Seconds with that many decimals and a unit, as "0.012s".
std::string seconds_text(std::chrono::duration<double> elapsed, int decimals);

// The report of a run, written as events arrive.
class Report final : public RunObserver {
 public:
  Report(ReportOutput& output, const ReportSettings& settings)
      : output_(output), settings_(settings) {}

  void run_started(const RunStart& start) override;
  void case_started(const CaseEntry& entry) override;
  void case_finished(CaseResult result) override;
  void case_running_long(const CaseEntry& entry) override;
  // Writes the captured output sections and the result line.
  void run_finished(const RunEnd& end) override;

 private:
  void write_outcome(std::string_view word, std::string_view colour);
  void write_section(std::string_view title, const std::vector<CaseResult>& results);

  ReportOutput& output_;
  ReportSettings settings_;
  std::size_t case_count_ = 0;
  std::size_t finished_ = 0;
  std::size_t passed_ = 0;
  std::size_t ignored_ = 0;
  std::vector<CaseResult> successes_;  // in completion order, as are failures_
  std::vector<CaseResult> failures_;
};

// Lists the selected cases, one "<name>: <kind>" line each; pretty adds a count line.
void write_listing(std::span<const ScheduledCase> cases, ReportFormat format, ReportOutput& output);

}  // namespace runner

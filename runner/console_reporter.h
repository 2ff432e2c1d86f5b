#pragma once

// The reports people read: one line per case (pretty) or one character per case (terse).

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runner/report_sink.h"
#include "runner/reporter.h"

namespace runner {

struct ConsoleSettings {
  bool colour = false;
  bool show_output = false;
  bool one_at_a_time = false;  // a case's line may then open before it runs
  bool report_time = false;
};

// Seconds with that many decimals and a unit, as "0.012s".
std::string seconds_text(std::chrono::duration<double> elapsed, int decimals);

// What pretty and terse share: the heading, notices, the output sections and the result line.
class ConsoleReporter : public Reporter {
 public:
  void list_cases(std::span<const ScheduledCase> cases) override;
  void run_started(const RunStart& start) override;
  void case_finished(CaseResult result) override;
  void case_running_long(const CaseEntry& entry) override;
  void case_notice(const CaseEntry& entry, std::string_view text) override;
  void run_finished(const RunEnd& end) override;

 protected:
  ConsoleReporter(ReportSink& output, const ConsoleSettings& settings)
      : output_(output), settings_(settings) {}

  // The case's outcome where the format shows it.
  virtual void write_result(const CaseResult& result) = 0;
  // Whether a line was left open; it is then ended, so that a notice stands on its own line.
  virtual bool close_open_line() = 0;
  // After the listed names: pretty counts them.
  virtual void write_listing_end(std::size_t tests, std::size_t benchmarks);

  void write_outcome(std::string_view word, std::string_view colour);
  void write_line_of_its_own(const std::string& line);

  ReportSink& output_;
  ConsoleSettings settings_;
  std::size_t case_count_ = 0;
  std::size_t finished_ = 0;

 private:
  void write_section(std::string_view title, const std::vector<CaseResult>& results);

  std::size_t passed_ = 0;
  std::size_t ignored_ = 0;
  std::vector<CaseResult> successes_;  // in completion order, as are failures_
  std::vector<CaseResult> failures_;
  std::vector<std::string> flaky_;  // "NAME (passed on try N of M)", in completion order
};

// "test NAME ... ok", a line per case.
class PrettyReporter final : public ConsoleReporter {
 public:
  PrettyReporter(ReportSink& output, const ConsoleSettings& settings)
      : ConsoleReporter(output, settings) {}

  void case_started(const CaseEntry& entry) override;

 private:
  void write_result(const CaseResult& result) override;
  void write_listing_end(std::size_t tests, std::size_t benchmarks) override;
  bool close_open_line() override;

  // "test NAME ... " written, its outcome not yet; a notice ends the line, and the outcome
  // then writes the start again.
  bool line_open_ = false;
};

// ".", "F" or "i" per case, a progress count every 88.
class TerseReporter final : public ConsoleReporter {
 public:
  TerseReporter(ReportSink& output, const ConsoleSettings& settings)
      : ConsoleReporter(output, settings) {}

 private:
  void write_result(const CaseResult& result) override;
  bool close_open_line() override;

  bool characters_on_line_ = false;
};

}  // namespace runner

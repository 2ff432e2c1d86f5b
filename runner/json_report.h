#pragma once

// The report as JSON events, one object per line, in the shapes of the libtest event stream
// that CI tools and IDEs already read.

#include <span>
#include <string>
#include <string_view>

#include "runner/report.h"
#include "runner/run_observer.h"

namespace runner {

// text as a JSON string, quotes included: escaped as RFC 8259 asks, each invalid UTF-8
// sequence replaced by U+FFFD.
std::string json_string(std::string_view text);

class JsonReport final : public RunObserver {
 public:
  explicit JsonReport(ReportOutput& output) : output_(output) {}

  void run_started(const RunStart& start) override;
  void case_started(const CaseEntry& entry) override;
  void case_finished(CaseResult result) override;
  void case_running_long(const CaseEntry&) override {}
  void run_finished(const RunEnd& end) override;

 private:
  void write_line(const std::string& line);

  ReportOutput& output_;
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t ignored_ = 0;
};

// Lists the selected cases as "discovered" events between a "discovery" and a "completed" one.
void write_json_listing(std::span<const ScheduledCase> cases, ReportOutput& output);

}  // namespace runner

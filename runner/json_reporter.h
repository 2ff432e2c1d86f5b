#pragma once

// The report as JSON events, one object per line, in the shapes of the libtest event stream
// that CI tools and IDEs already read.

#include <span>
#include <string>
#include <string_view>

#include "runner/report_sink.h"
#include "runner/reporter.h"

namespace runner {

// text as a JSON string, quotes included: escaped as RFC 8259 asks, each invalid UTF-8
// sequence replaced by U+FFFD.
std::string json_string(std::string_view text);

// Events go to output. A notice has no libtest event a consumer would show, so it goes to
// notices as a plain line, where people see it and no parser meets it; a case past 60 seconds
// is libtest's own "timeout" event.
class JsonReporter final : public Reporter {
 public:
  // show_output: ok events carry what the case printed too (--show-output).
  JsonReporter(ReportSink& output, ReportSink& notices, bool show_output)
      : output_(output), notices_(notices), show_output_(show_output) {}

  void list_cases(std::span<const ScheduledCase> cases) override;
  void run_started(const RunStart& start) override;
  void case_started(const CaseEntry& entry) override;
  void case_finished(CaseResult result) override;
  void case_running_long(const CaseEntry& entry) override;
  void case_notice(const CaseEntry& entry, std::string_view text) override;
  void run_finished(const RunEnd& end) override;

 private:
  void write_line(const std::string& line);

  ReportSink& output_;
  ReportSink& notices_;
  bool show_output_;
  std::size_t passed_ = 0;
  std::size_t failed_ = 0;
  std::size_t ignored_ = 0;
};

}  // namespace runner
